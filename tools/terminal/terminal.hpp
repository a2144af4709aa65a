// What the tool needs from the console or terminal it runs in: binary
// standard streams, and whether the live view can be drawn.
#ifndef ZORVANE_TOOLS_TERMINAL_HPP
#define ZORVANE_TOOLS_TERMINAL_HPP

namespace tool {

// Standard input and output carry bytes as they are (no \n to \r\n), so
// every platform prints the same bytes; a standard stream that was closed
// stays one (POSIX: held by /dev/null, never reused). Called once at start.
void prepare_streams();

// True when stdout is a terminal that may draw a screen in place: a terminal
// other than TERM=dumb, or a Windows console.
bool out_is_terminal();

// Ends the process at once with `status`, flushing nothing: for when a thread
// is stuck in a write to standard output that nobody takes, which an
// ordinary exit would wait on again.
[[noreturn]] void end_process_now(int status);

struct ScreenSize {
    unsigned columns = 80;
    unsigned rows = 24;
};

// The size of the terminal stdout shows (80x24 when it cannot be asked).
ScreenSize screen_size();

// Takes stdout's terminal for a screen drawn in place. `enter` is written now
// and again on each return from a suspension (Ctrl-Z, then fg); `leave` on
// each suspension and by end_screen(), so the shell never gets a terminal
// left hidden or marked. On Windows the console is switched to VT processing
// and back. False, with nothing changed, when the escape sequences would
// show as text (a console that does not honour them): print lines instead.
bool begin_screen(const char *enter, const char *leave);
void end_screen();

// Whether the screen may be drawn now: false while the program is not in
// its terminal's foreground process group (run with `&`, or after `bg`),
// where it would draw over the shell. Coming back to the foreground takes
// the screen again, and screen_disturbed() then asks for all of it.
bool screen_shown();

// Whether the screen must be drawn whole again, since the last call: its
// size changed, or the program was suspended and resumed.
bool screen_disturbed();

// Whether the terminal shows UTF-8 text: the locale's character set on Linux
// (LC_ALL, LC_CTYPE, LANG), the console's output code page on Windows.
bool terminal_is_utf8();

} // namespace tool

#endif
