#include <cerrno>
#include <cstring>
#include <string>
#include <windows.h>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"

namespace tool {

namespace {

// Each WriteFile is given at most this much, so a count fits a DWORD.
constexpr std::size_t LARGEST_WRITE = 1 << 20;

} // namespace

std::size_t output_piece(std::size_t n) { return n < LARGEST_WRITE ? n : LARGEST_WRITE; }

// WriteFile waits for room itself.
void wait_for_output_room() {}

// Stop requests arrive on a thread of their own and interrupt no write; a
// write may still take only part of the bytes, and the rest follows.
std::size_t write_some_out(const char *data, std::size_t n)
{
    DWORD done = 0;
    if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), data, static_cast<DWORD>(n), &done, nullptr))
        return done;
    const DWORD error = GetLastError();
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)
        throw OutputClosed{};
    if (error == ERROR_OPERATION_ABORTED)
        return done;
    // A console whose window was closed: the stop request came first.
    if (stop_requested() && GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR)
        throw OutputClosed{};
    // A full disk in the C library's words, as the Linux build says it.
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
        throw Failure(std::string("cannot write the output: ") + std::strerror(ENOSPC));
    throw Failure("cannot write the output: " + windows_error(error));
}

} // namespace tool
