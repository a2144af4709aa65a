// What the tool needs from the console or terminal it runs in: binary
// standard streams, and whether the live view can be drawn.
#ifndef ZORVANE_TOOLS_TERMINAL_HPP
#define ZORVANE_TOOLS_TERMINAL_HPP

namespace tool {

// Standard input and output carry bytes as they are (no \n to \r\n), so
// every platform prints the same bytes. Called once at start.
void prepare_streams();

// Whether the write that just failed met a reader that has gone (a closed
// pipe), rather than a real error. Call at once, before anything else can
// change errno.
bool output_was_closed();

// True when stdout is a terminal that understands VT escape sequences (on
// Windows, once virtual-terminal processing could be turned on).
bool out_is_terminal();

// Whether the terminal shows UTF-8 text: the locale's character set on Linux
// (LC_ALL, LC_CTYPE, LANG), the console's output code page on Windows.
bool terminal_is_utf8();

} // namespace tool

#endif
