// Standard output, checked: every command's results go through here, so a
// full disk or a closed pipe is noticed on the write that meets it.
//
// The text is gathered in the tool's own buffer and handed to the system in
// a loop of plain writes (write(2), WriteFile) that resumes exactly where a
// signal or a short write left it: nothing is lost or written twice, which
// stdio cannot promise once a write of its own has been interrupted.
#ifndef ZORVANE_TOOLS_OUTPUT_HPP
#define ZORVANE_TOOLS_OUTPUT_HPP

#include <cstddef>
#include <string>

namespace tool {

// Adds text to the output; it goes out when the buffer is full or at the
// next flush_out(). Throws Failure with the reason when a write fails, or
// OutputClosed when nobody reads any more (a closed pipe, a hung-up
// terminal). SIGPIPE must be ignored (ignore_closed_pipes). One thread at a
// time.
void write_out(const std::string &text);

// Writes out everything buffered, with the same errors as write_out.
// Commands that show data as it arrives call it after every record.
void flush_out();

// How many bytes write_out has been given, and how many of them the system
// has taken: a byte counted here has left the process. The second may be
// asked from any thread, while another one writes.
unsigned long long output_bytes_given();
unsigned long long output_bytes_written();

// For a process about to end while another thread may still be waiting to
// write (an output that takes nothing): no write starts after this, so what
// it returns, the bytes the system has taken, is final. A write already
// under way in the system is waited for only a moment; Windows' pipes and a
// stopped terminal can hold one for ever, and then it is the count so far
// (what that write still gets out is not in it).
unsigned long long stop_output_for_good();

// The system's part, one file per platform. How much of `n` bytes to hand
// over in one write that takes all of it once the output is ready; waits
// until the output can take some; writes some of them, returning how many
// (0 when a signal cut the write short first), or throws as write_out.
std::size_t output_piece(std::size_t n);
void wait_for_output_room();
std::size_t write_some_out(const char *data, std::size_t n);

} // namespace tool

#endif
