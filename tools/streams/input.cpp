/*
 * Cuts the bytes that read() delivers into lines, keeping what follows a newline in pending_ for
 * the next call.
 */
#include "streams/input.hpp"

#include "errors.hpp"

namespace tool {

bool Input::read_line(std::string &line, std::size_t max_line)
{
    for (;;) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line.assign(pending_, 0, newline);
            pending_.erase(0, newline + 1);
            return true;
        }
        if (pending_.size() > max_line)
            throw Failure(name_ + " has a line longer than " + std::to_string(max_line) +
                          " characters");
        // A last line without a newline is returned once; pending_ is then empty, so the next call
        // returns false.
        if (ended_) {
            line.swap(pending_);
            pending_.clear();
            return !line.empty();
        }
        std::uint8_t block[4096];
        const std::size_t n = read(block, sizeof block);
        ended_ = n == 0;
        pending_.append(reinterpret_cast<const char *>(block), n);
    }
}

} // namespace tool
