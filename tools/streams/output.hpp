// Standard output, checked: every command's results go through here, so a
// full disk or a closed pipe is noticed on the write that meets it.
#ifndef ZORVANE_TOOLS_OUTPUT_HPP
#define ZORVANE_TOOLS_OUTPUT_HPP

#include <string>

namespace tool {

// Writes text to stdout. Throws Failure with the reason when the write
// fails, or OutputClosed when nobody reads any more. SIGPIPE must be ignored
// (ignore_closed_pipes).
void write_out(const std::string &text);

// Pushes buffered output out, with the same errors as write_out. Commands
// that show data as it arrives call it after every record.
void flush_out();

} // namespace tool

#endif
