// The Win32 communications API: \\.\COMn opened exclusively (no sharing),
// the line set with SetCommState, and every wait bounded by COMMTIMEOUTS so
// the tool can look at its deadline and its stop flag.
#include "serial/serial_port.hpp"

#include <iostream>
#include <windows.h>

#include "stop_signals/stop_signals.hpp"

namespace tool {

struct SerialPort::Os {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB settings{};
    COMMTIMEOUTS timeouts{};
    unsigned long overruns = 0; // times ClearCommError has flagged lost bytes
};

namespace {

constexpr DWORD WRITE_SLICE_MS = 5; // within the shortest SBUS frame period (7 ms)
// The hardware's buffer, or the driver's, had no room for a byte that came.
constexpr DWORD LOST_BYTES = CE_OVERRUN | CE_RXOVER;

// "COM5" names the device \\.\COM5 (needed from COM10 on); a full device
// name is taken as it is.
std::string device_name(const std::string &path)
{
    return path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
}

void set_read_timeout(HANDLE h, DWORD ms)
{
    // Return as soon as any byte is there, or after `ms` with none.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = ms == 0 ? 1 : ms;
    t.WriteTotalTimeoutConstant = WRITE_SLICE_MS;
    SetCommTimeouts(h, &t);
}

} // namespace

SerialPort::SerialPort(const std::string &path, const LineSettings &settings, Access)
    : path_(path), os_(std::make_unique<Os>())
{
    // No sharing: Windows itself keeps every other program out.
    const HANDLE h = CreateFileA(device_name(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_SHARING_VIOLATION)
            throw Failure(path + " is in use");
        throw Failure("cannot open " + path + ": " + windows_error(GetLastError()));
    }
    os_->handle = h;
    auto fail = [&](const std::string &message) {
        CloseHandle(h);
        os_->handle = INVALID_HANDLE_VALUE;
        throw Failure(message);
    };
    os_->settings.DCBlength = sizeof(DCB);
    if (!GetCommState(h, &os_->settings))
        fail(path + " is not a serial port: " + windows_error(GetLastError()));
    if (!GetCommTimeouts(h, &os_->timeouts))
        fail(path + " is not a serial port (timeouts): " + windows_error(GetLastError()));
    DCB dcb = os_->settings;
    dcb.BaudRate = settings.baud;
    dcb.ByteSize = 8;
    dcb.Parity = settings.parity == Parity::even ? EVENPARITY : NOPARITY;
    dcb.StopBits = settings.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = settings.parity == Parity::even;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    if (!SetCommState(h, &dcb))
        fail("cannot configure " + path + ": " + windows_error(GetLastError()));
    DCB actual{};
    actual.DCBlength = sizeof(DCB);
    if (GetCommState(h, &actual) && actual.BaudRate != settings.baud)
        std::cerr << "zorvane: warning: " << path << " runs at " << actual.BaudRate << " baud, not "
                  << settings.baud << "\n";
    set_read_timeout(h, 0);
    PurgeComm(h, PURGE_RXCLEAR); // input from before we came is stale
}

SerialPort::~SerialPort()
{
    const HANDLE h = os_->handle;
    if (h == INVALID_HANDLE_VALUE)
        return;
    if (!drain(stop_request_count()))
        PurgeComm(h, PURGE_TXCLEAR);
    SetCommState(h, &os_->settings);
    SetCommTimeouts(h, &os_->timeouts);
    CloseHandle(h);
}

std::size_t SerialPort::read(std::uint8_t *data, std::size_t size, int timeout_ms)
{
    const HANDLE h = os_->handle;
    set_read_timeout(h, static_cast<DWORD>(timeout_ms < 0 ? 0 : timeout_ms));
    DWORD n = 0;
    if (!ReadFile(h, data, static_cast<DWORD>(size), &n, nullptr))
        throw Failure("port " + path_ + " went away: " + windows_error(GetLastError()));
    // An empty read may be silence, or a port that is gone without failing
    // the read (Wine does that for a vanished pseudo-terminal): the driver
    // can still report on a port that is there.
    DWORD errors = 0;
    if (n == 0 && !ClearCommError(h, &errors, nullptr))
        throw Failure("port " + path_ + " went away: " + windows_error(GetLastError()));
    if (errors & LOST_BYTES)
        ++os_->overruns;
    return n;
}

std::size_t SerialPort::write_some(const std::uint8_t *data, std::size_t size)
{
    DWORD n = 0; // each WriteFile waits at most WRITE_SLICE_MS
    if (!WriteFile(os_->handle, data, static_cast<DWORD>(size), &n, nullptr) &&
        GetLastError() != ERROR_TIMEOUT)
        throw Failure("cannot write to " + path_ + ": " + windows_error(GetLastError()));
    return n;
}

// WriteFile has already waited its slice for room.
void SerialPort::wait_writable(int) {}

bool SerialPort::output_queued() const
{
    COMSTAT status{};
    DWORD errors = 0;
    const bool queued = ClearCommError(os_->handle, &errors, &status) && status.cbOutQue != 0;
    if (errors & LOST_BYTES)
        ++os_->overruns; // the call that reads the flags also clears them
    return queued;
}

std::optional<Overruns> SerialPort::overruns()
{
    DWORD errors = 0;
    if (ClearCommError(os_->handle, &errors, nullptr) && (errors & LOST_BYTES))
        ++os_->overruns;
    return Overruns{os_->overruns, false};
}

} // namespace tool
