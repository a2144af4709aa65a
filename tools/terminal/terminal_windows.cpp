#include "terminal/terminal.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace tool {

namespace {

HANDLE out_handle() { return GetStdHandle(STD_OUTPUT_HANDLE); }

DWORD saved_mode = 0;
bool screen_taken = false;
const char *leave_text = "";
ScreenSize last_size;

bool console_mode(DWORD &mode)
{
    const HANDLE out = out_handle();
    return out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
}

bool cursor_at(COORD &where)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_handle(), &info))
        return false;
    where = info.dwCursorPosition;
    return true;
}

void write_console(const char *text)
{
    DWORD written = 0;
    WriteConsoleA(out_handle(), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// A console may accept the virtual-terminal mode and still print escape
// sequences as text (Wine's does). An attribute reset moves no cursor where it
// is honoured; where the cursor moved, the text it left is blanked again.
bool sequences_honoured()
{
    COORD before{}, after{};
    if (!cursor_at(before))
        return false;
    write_console("\x1b[0m");
    if (!cursor_at(after))
        return false;
    if (after.X == before.X && after.Y == before.Y)
        return true;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out_handle(), &info);
    const DWORD shown =
        static_cast<DWORD>((after.Y - before.Y) * info.dwSize.X + after.X - before.X);
    DWORD blanked = 0;
    FillConsoleOutputCharacterA(out_handle(), ' ', shown, before, &blanked);
    SetConsoleCursorPosition(out_handle(), before);
    return false;
}

} // namespace

void prepare_streams()
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

// ExitProcess would wait for the thread stuck in its write (under Wine, for
// ever); TerminateProcess does not.
void end_process_now(int status)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ::_exit(status);
}

bool out_is_terminal()
{
    DWORD mode = 0;
    return console_mode(mode);
}

ScreenSize screen_size()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(out_handle(), &info))
        return {};
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns <= 0 || rows <= 0)
        return {};
    return {static_cast<unsigned>(columns), static_cast<unsigned>(rows)};
}

bool begin_screen(const char *enter, const char *leave)
{
    if (!console_mode(saved_mode))
        return false;
    if (!SetConsoleMode(out_handle(), saved_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    if (!sequences_honoured()) {
        SetConsoleMode(out_handle(), saved_mode);
        return false;
    }
    screen_taken = true;
    leave_text = leave;
    last_size = screen_size();
    write_console(enter);
    return true;
}

// The console keeps its mode after the program ends: it is given back as it
// was found.
void end_screen()
{
    if (!screen_taken)
        return;
    screen_taken = false;
    write_console(leave_text);
    SetConsoleMode(out_handle(), saved_mode);
}

bool screen_shown() { return true; } // a console has no background jobs

// The console sends no signal when its window changes size: the size is
// compared on every drawing.
bool screen_disturbed()
{
    const ScreenSize now = screen_size();
    if (now.columns == last_size.columns && now.rows == last_size.rows)
        return false;
    last_size = now;
    return true;
}

bool terminal_is_utf8() { return GetConsoleOutputCP() == CP_UTF8; }

} // namespace tool
