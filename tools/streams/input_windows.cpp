#include "streams/input.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>
#include <windows.h>

#include "errors.hpp"

namespace tool {

// Windows has no poll() for pipes and consoles, so an input that must be
// waited on with a timeout is read by a thread of its own. It may stay
// blocked in a read when the command ends; it owns what it touches.
struct Input::Background {
    std::mutex lock;
    std::condition_variable arrived;
    std::string data;
    bool ended = false;
    std::string error;

    void run(int fd)
    {
        char block[4096];
        for (;;) {
            const int n = _read(fd, block, sizeof block);
            std::lock_guard<std::mutex> hold(lock);
            if (n > 0) {
                data.append(block, static_cast<std::size_t>(n));
            } else {
                ended = true;
                if (n < 0 && errno != EPIPE)
                    error = std::strerror(errno);
            }
            arrived.notify_all();
            if (n <= 0)
                return;
        }
    }
};

namespace {

bool names_stdin(const std::string &path) { return path.empty() || path == "-"; }

} // namespace

struct Input::Saved {
    HANDLE console;
    DWORD mode;
};

Input::Input(const std::string &path)
    : name_(names_stdin(path) ? "standard input" : path), stdin_(names_stdin(path))
{
    fd_ = names_stdin(path) ? _fileno(stdin) : _open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd_ < 0)
        throw Failure("cannot open " + path + ": " + std::strerror(errno));
}

Input::~Input()
{
    if (saved_)
        SetConsoleMode(saved_->console, saved_->mode);
    if (fd_ != _fileno(stdin))
        _close(fd_);
}

std::size_t Input::read(std::uint8_t *data, std::size_t size)
{
    if (background_) {
        std::unique_lock<std::mutex> hold(background_->lock);
        background_->arrived.wait(
            hold, [this] { return !background_->data.empty() || background_->ended; });
        if (background_->data.empty() && !background_->error.empty())
            throw Failure("cannot read " + name_ + ": " + background_->error);
        const std::size_t n = std::min(size, background_->data.size());
        std::memcpy(data, background_->data.data(), n);
        background_->data.erase(0, n);
        return n;
    }
    const int n = _read(fd_, data, static_cast<unsigned>(size));
    if (n >= 0)
        return static_cast<std::size_t>(n);
    if (errno == EPIPE) // the writing end of a pipe closed: its end
        return 0;
    throw Failure("cannot read " + name_ + ": " + std::strerror(errno));
}

// The console or a serial port (the NUL device is a character device too).
bool Input::is_terminal() const
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    DWORD mode = 0;
    DCB port{};
    port.DCBlength = sizeof port;
    return handle != INVALID_HANDLE_VALUE &&
           (GetConsoleMode(handle, &mode) || GetCommState(handle, &port));
}

bool Input::is_file() const
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

// A serial port passes its bytes as they are; only the console edits lines,
// echoes and turns Ctrl-C into a signal. Ctrl-C keeps stopping.
void Input::make_raw()
{
    const auto console = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    DWORD mode = 0;
    if (saved_ || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return;
    saved_ = std::make_unique<Saved>(Saved{console, mode});
    if (!SetConsoleMode(console, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)))
        throw Failure("cannot set " + name_ + " raw");
}

bool Input::wait(int timeout_ms)
{
    if (ended_ || pending_.find('\n') != std::string::npos)
        return true;
    if (!background_) {
        background_ = std::make_shared<Background>();
        std::thread([state = background_, fd = fd_] { state->run(fd); }).detach();
    }
    std::unique_lock<std::mutex> hold(background_->lock);
    return background_->arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] {
        return !background_->data.empty() || background_->ended;
    });
}

} // namespace tool
