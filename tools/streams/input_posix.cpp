#include "streams/input.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

bool is_stdin(const std::string &path) { return path.empty() || path == "-"; }

} // namespace

Input::Input(const std::string &path) : name_(is_stdin(path) ? "standard input" : path)
{
    fd_ = is_stdin(path) ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
}

Input::~Input()
{
    if (fd_ != STDIN_FILENO)
        ::close(fd_);
}

std::size_t Input::read(std::uint8_t *data, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR && stop_requested())
            return 0; // stopped: as good as the end
        if (errno != EINTR)
            throw Failure("cannot read " + name_ + ": " + std::strerror(errno));
    }
}

bool Input::wait(int timeout_ms)
{
    if (ended_ || pending_.find('\n') != std::string::npos)
        return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

} // namespace tool
