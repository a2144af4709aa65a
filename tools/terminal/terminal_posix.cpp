#include "terminal/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tool {

namespace {

// What the signal handlers write: copied once, so they only call write().
char enter_text[64];
char leave_text[64];
// Set by the handlers on whichever thread takes the signal, read by the
// thread that draws.
std::atomic<bool> disturbed{false};
// Whether the screen is drawn on the terminal now: it is not while the
// monitor runs in the background, nor while it is suspended.
std::atomic<bool> entered{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
bool screen_taken = false;

// A job the shell runs in the background is not in the terminal's
// foreground process group; a terminal that cannot say is taken as ours.
// (tcgetpgrp may be called in a signal handler.)
bool in_foreground()
{
    const pid_t group = ::tcgetpgrp(STDOUT_FILENO);
    return group == -1 || group == ::getpgrp();
}

void write_text(const char *text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n > 0) {
            text += n;
            left -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

void on_resize(int) { disturbed = true; }

void on_resume(int)
{
    const int saved = errno;
    if (in_foreground()) { // `fg`; after `bg` the screen waits for the foreground
        write_text(enter_text);
        entered = true;
    }
    disturbed = true;
    errno = saved;
}

void set_handler(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

// Ctrl-Z: give the terminal back as it was, stop as the default action
// would, and take it again once resumed.
void on_suspend(int)
{
    const int saved = errno;
    if (entered.exchange(false))
        write_text(leave_text);
    set_handler(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);
    // Resumed (or never stopped: a process group without a shell to resume
    // it ignores the stop).
    set_handler(SIGTSTP, on_suspend);
    on_resume(0);
    errno = saved;
}

void copy_text(char (&to)[64], const char *from)
{
    std::strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

} // namespace

void prepare_streams()
{
    // A standard stream the caller closed (`>&-`) is the number the next
    // file or socket opened would take: frames written into a serial port or
    // a broker's connection. Each is held by /dev/null, opened the other way
    // round, so that using it fails as a closed one does (exit 1 and the
    // reason) and nothing else can take its number.
    const int against_use[] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = ::open("/dev/null", against_use[fd]);
            if (held >= 0 && held != fd) {
                ::dup2(held, fd);
                ::close(held);
            }
        }
}

void end_process_now(int status) { ::_exit(status); }

bool out_is_terminal()
{
    const char *term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

ScreenSize screen_size()
{
    winsize w{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_col == 0 || w.ws_row == 0)
        return {};
    return {w.ws_col, w.ws_row};
}

bool begin_screen(const char *enter, const char *leave)
{
    copy_text(enter_text, enter);
    copy_text(leave_text, leave);
    if (in_foreground()) {
        write_text(enter_text);
        entered = true;
    }
    set_handler(SIGWINCH, on_resize);
    set_handler(SIGCONT, on_resume);
    set_handler(SIGTSTP, on_suspend);
    screen_taken = true;
    return true;
}

void end_screen()
{
    if (!screen_taken)
        return;
    screen_taken = false;
    for (const int sig : {SIGTSTP, SIGCONT, SIGWINCH})
        set_handler(sig, SIG_DFL);
    if (entered.exchange(false))
        write_text(leave_text);
}

bool screen_disturbed() { return disturbed.exchange(false); }

bool screen_shown()
{
    const bool foreground = in_foreground();
    if (foreground && !entered) { // brought to the foreground: all of it again
        write_text(enter_text);
        entered = true;
        disturbed = true;
    } else if (!foreground && entered.exchange(false)) {
        write_text(leave_text); // the shell's terminal as it was
    }
    return foreground;
}

bool terminal_is_utf8()
{
    // Only the character set is taken from the environment, and only for this
    // question: the tool's own text stays in the C locale.
    if (!std::setlocale(LC_CTYPE, ""))
        return false;
    const bool utf8 = std::strcmp(::nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

} // namespace tool
