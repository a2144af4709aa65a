// zorvane replay: plays the device from a recording. Waits for the upload
// request, sends the recorded reads with their recorded spacing (divided by
// --speed; 0 sends as fast as the link takes them), stops on the stop
// command, and waits for the next request, until stopped itself. A recording
// of an SBUS line (sbus --read --record) is played as a receiver plays it:
// at once, at the bus's 100000 baud 8E2, to its end (or again, --loop).
#include <algorithm>
#include <iostream>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/host_commands.hpp"
#include "formats/recording.hpp"
#include "serial/device_link.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/input.hpp"
#include "streams/output.hpp"

namespace tool {

namespace {

constexpr int IDLE_WAIT_MS = 100;
constexpr auto SPIN_AHEAD = std::chrono::milliseconds(2); // closer than this, sleep to the time
constexpr int WRITE_SLICE_MS = 100;

// The reads the device sent in the recorded upload: those after the first
// upload request up to the stop command (all of them if the host's writes
// were not recorded), as times from the request and one block of bytes.
struct Upload {
    struct Read {
        std::int64_t micros; // after the request
        std::size_t from, size;
    };
    std::vector<Read> reads;
    Bytes bytes;
    std::int64_t repeat_after = 0; // for --loop: the recording's length plus one mean gap
    bool sbus = false;             // a recording of an SBUS line
};

Upload load(const std::string &path)
{
    Input in(path);
    RecordingReader recording(in, "");
    Upload upload;
    upload.sbus = recording.link() == "sbus";
    RecordedEvent event;
    std::optional<std::int64_t> request;
    bool stopped = false;
    HostCommands host;
    while (recording.next(event)) {
        if (event.direction == Direction::tx) {
            for (const auto command : host.take(event.bytes.data(), event.bytes.size())) {
                if (command == COMMAND_REQUEST_UPLOAD && !request && upload.reads.empty())
                    request = event.micros;
                else if (command == COMMAND_STOP_UPLOAD && (request || !upload.reads.empty()))
                    stopped = true;
            }
            continue;
        }
        if (stopped || event.bytes.empty())
            continue;
        if (!request)
            request = event.micros;
        upload.reads.push_back({event.micros - *request, upload.bytes.size(), event.bytes.size()});
        upload.bytes.insert(upload.bytes.end(), event.bytes.begin(), event.bytes.end());
    }
    if (upload.reads.empty())
        throw Failure(path + " holds no bytes from the device to replay");
    const auto &last = upload.reads.back();
    upload.repeat_after =
        last.micros +
        std::max<std::int64_t>(1, last.micros / static_cast<std::int64_t>(upload.reads.size()));
    return upload;
}

class Replayer {
public:
    Replayer(const Upload &upload, DeviceLink &link, const ReplayOptions &options)
        : upload_(upload), link_(link), options_(options)
    {
    }

    void run()
    {
        if (upload_.sbus)
            start_streaming(); // nobody asks a receiver for its frames
        while (!stop_requested()) {
            if (upload_.sbus && next_ == upload_.reads.size() && !options_.loop) {
                std::cerr << "replay: the recording has ended\n";
                return;
            }
            if (!streaming_) {
                listen(IDLE_WAIT_MS);
                continue;
            }
            if (next_ == upload_.reads.size()) {
                if (!options_.loop) {
                    std::cerr << "replay: the recording has ended; waiting for the stop command\n";
                    streaming_ = false;
                    continue;
                }
                next_ = 0;
                repeat_offset_ += upload_.repeat_after;
            }
            send_next();
        }
    }

private:
    Clock::time_point due(const Upload::Read &read) const
    {
        const double micros = static_cast<double>(read.micros + repeat_offset_) / options_.speed;
        return started_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::micro>(micros));
    }

    // Waits for the read's time while listening to the host, then sends it.
    void send_next()
    {
        const auto &read = upload_.reads[next_];
        if (options_.speed > 0) {
            const auto when = due(read);
            const auto left = when - Clock::now();
            if (left > SPIN_AHEAD) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(left - SPIN_AHEAD);
                listen(static_cast<int>(std::min<long long>(ms.count() + 1, IDLE_WAIT_MS)));
                return;
            }
            if (!sleep_until(when))
                return;
        }
        listen(0);
        if (!streaming_)
            return;
        const std::uint8_t *data = upload_.bytes.data() + read.from;
        std::size_t left = read.size;
        while (left > 0 && streaming_ && !stop_requested()) {
            const std::size_t n = link_.write(data, left, WRITE_SLICE_MS);
            data += n;
            left -= n;
            if (left > 0)
                listen(0);
        }
        ++next_;
        ++sent_;
    }

    void listen(int timeout_ms)
    {
        std::uint8_t in[256];
        const std::size_t n = link_.read(in, sizeof in, timeout_ms);
        if (upload_.sbus)
            return; // an SBUS line has no commands: whatever comes is passed over
        for (const auto command : host_.take(in, n)) {
            if (command == COMMAND_REQUEST_UPLOAD && !streaming_) {
                std::cerr << "replay: upload requested\n";
                start_streaming();
            } else if (command == COMMAND_STOP_UPLOAD) {
                if (streaming_ || sent_ > 0)
                    std::cerr << "replay: upload stopped after " << sent_
                              << (sent_ == 1 ? " read\n" : " reads\n");
                streaming_ = false;
                sent_ = 0;
            }
        }
    }

    void start_streaming()
    {
        streaming_ = true;
        started_ = Clock::now();
        next_ = 0;
        sent_ = 0;
        repeat_offset_ = 0;
    }

    const Upload &upload_;
    DeviceLink &link_;
    const ReplayOptions &options_;
    HostCommands host_;
    bool streaming_ = false;
    Clock::time_point started_{};
    std::size_t next_ = 0;
    unsigned long long sent_ = 0;
    std::int64_t repeat_offset_ = 0;
};

} // namespace

int run_replay(const ReplayOptions &options)
{
    const Upload upload = load(options.input);
    install_stop_handlers();
    const auto link = options.pty   ? open_pty_link()
                      : upload.sbus ? open_sbus_port_link(options.port)
                                    : open_port_link(options.port, options.baud);
    if (options.pty) {
        write_out(link->path() + "\n");
        flush_out();
    }
    Replayer(upload, *link, options).run();
    return 0;
}

} // namespace tool
