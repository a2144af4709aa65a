// zorvane listen: the frames of every rig under a filter, from a broker.
//
// The broker's connection is served on the calling thread: each message is
// checked (a frame line or a status, of a bounded size, from a rig name of a
// bounded length, and at most so many rigs), put in its rig's order, recorded
// (--record) and queued for a thread of its own that writes the lines. That
// queue is bounded: an output that falls behind loses frames, counted and
// reported, never the broker's connection or the process's memory.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "clock.hpp"
#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/frame_lines.hpp"
#include "mqtt/lab.hpp"
#include "mqtt/mqtt_subscriber.hpp"
#include "mqtt/mqtt_url.hpp"
#include "mqtt/rig_messages.hpp"
#include "mqtt/rig_recordings.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"
#include "web/web_view.hpp"

namespace tool {

namespace {

constexpr std::size_t MAX_RIGS = 1000;
// A recording keeps its file open, and a process may open only so many.
constexpr std::size_t MAX_RECORDED_RIGS = 400;
// The broker's packet bound: a message, its topic and the protocol's bytes.
constexpr std::size_t MAX_PACKET = RIG_MESSAGE_MAX + RIG_NAME_MAX + 1024;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr int POLL_MS = 100;
// Lines held for an output that has fallen behind: seconds of a lab's frames,
// a few MiB at most.
constexpr std::size_t QUEUE_BYTES = 8 << 20;
constexpr std::size_t BATCH_LINES = 256;
constexpr auto OUTPUT_GRACE = std::chrono::seconds(2);
// Warnings a hostile publisher could make endless (gaps, states) are shown
// this many a second at most; the rest are counted.
constexpr unsigned NOTICES_PER_SECOND = 20;

struct ListenOptions {
    std::string url_text;
    MqttUrl url;
    bool json = false;
    bool csv = false;
    std::optional<unsigned long> count;
    std::optional<double> seconds;
    std::string record;
    std::string password_file;
    std::string ca_file;
    std::optional<WebAddress> web;
};

ListenOptions &options()
{
    static ListenOptions o;
    return o;
}

std::string frames_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

std::string format(const char *spec, double x)
{
    char text[32];
    std::snprintf(text, sizeof text, spec, x);
    return text;
}

void warn(const std::string &text) { std::cerr << "zorvane: " << text << '\n'; }

// Notices on stderr, at most NOTICES_PER_SECOND in each second.
class Notices {
public:
    void say(const std::string &text)
    {
        const auto now = Clock::now();
        if (now - since_ >= std::chrono::seconds(1))
            flush(now);
        if (shown_ < NOTICES_PER_SECOND) {
            ++shown_;
            warn(text);
        } else {
            ++held_;
        }
    }
    void flush(Clock::time_point now = Clock::now())
    {
        if (held_ > 0)
            warn(std::to_string(held_) + " more notices in that second not shown");
        held_ = 0;
        shown_ = 0;
        since_ = now;
    }

private:
    Clock::time_point since_ = Clock::now();
    unsigned shown_ = 0;
    unsigned long long held_ = 0;
};

// The lines' writer: a thread that writes what the broker's side queues.
class Writer : public std::enable_shared_from_this<Writer> {
public:
    ~Writer()
    {
        if (thread_.joinable())
            thread_.detach(); // left in a write nobody takes; the process ends without it
    }

    void start(const std::string &header)
    {
        header_ = header;
        thread_ = start_thread_without_stop_signals([self = shared_from_this()] { self->run(); });
    }

    void add(std::string line)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bytes_ + line.size() > QUEUE_BYTES) {
                ++dropped_;
                return;
            }
            bytes_ += line.size();
            queue_.push_back(std::move(line));
        }
        wake_.notify_one();
    }

    // Everything queued written (true), or the output took nothing for
    // OUTPUT_GRACE after a stop request (false; it is then stopped for good).
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        auto progress = output_bytes_written();
        auto since = Clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            wake_.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            if (output_bytes_written() != progress) {
                progress = output_bytes_written();
                since = Clock::now();
            } else if (stop_requested() && Clock::now() - since >= OUTPUT_GRACE) {
                return false;
            }
        }
        lock.unlock();
        thread_.join();
        return true;
    }

    bool failed() const { return failed_.load(); }
    void rethrow_failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_)
            std::rethrow_exception(failure_);
    }
    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    unsigned long long queued()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

private:
    void run()
    {
        try {
            write_lines();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            failure_ = std::current_exception();
            failed_ = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        wake_.notify_all();
    }

    void write_lines()
    {
        write_out(header_);
        std::string text;
        for (;;) {
            text.clear();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                for (std::size_t n = 0; n < BATCH_LINES && !queue_.empty(); ++n) {
                    bytes_ -= queue_.front().size();
                    text += queue_.front();
                    queue_.pop_front();
                }
            }
            write_out(text);
            flush_out();
        }
    }

    std::string header_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t bytes_ = 0;
    unsigned long long dropped_ = 0;
    bool closed_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

FrameFormat format_of(const ListenOptions &o)
{
    return o.json ? FrameFormat::json : o.csv ? FrameFormat::csv : FrameFormat::text;
}

// The frame's line as the monitor prints it, with the rig put first.
std::string rig_line(FrameFormat format, const std::string &rig, const FrameMessage &m)
{
    const std::string line =
        frame_line(format, m.stamp, m.values ? &*m.values : nullptr, m.table ? &*m.table : nullptr);
    if (format == FrameFormat::json)
        return "{\"rig\":" + rig_json(rig) + "," + line.substr(1);
    if (format == FrameFormat::csv)
        return rig_csv(rig) + "," + line;
    return rig_text(rig) + " " + line;
}

// Why messages were skipped, for the summary.
struct Skipped {
    unsigned long long not_frame = 0, not_status = 0, too_big = 0, long_name = 0, past_rigs = 0;
    unsigned long long total() const
    {
        return not_frame + not_status + too_big + long_name + past_rigs;
    }
    std::string text() const
    {
        std::string parts;
        const auto part = [&parts](unsigned long long n, const std::string &why) {
            if (n > 0)
                parts += (parts.empty() ? "" : ", ") + std::to_string(n) + " " + why;
        };
        part(not_frame, "not a frame line");
        part(not_status, "not a status");
        part(too_big, "larger than " + std::to_string(RIG_MESSAGE_MAX) + " bytes");
        part(long_name, "from a rig name longer than " + std::to_string(RIG_NAME_MAX) + " bytes");
        part(past_rigs, "from rigs past the " + std::to_string(MAX_RIGS) + " tracked");
        return parts;
    }
};

class Listener {
public:
    Listener(const ListenOptions &o, Writer &writer)
        : options_(o), format_(format_of(o)), writer_(writer),
          lab_(o.record.empty() ? MAX_RIGS : MAX_RECORDED_RIGS)
    {
        if (!o.record.empty())
            recordings_.emplace(o.record);
    }

    void message(const std::string &topic, const char *data, std::size_t n)
    {
        const auto where = rig_topic(topic);
        if (!where)
            return; // another topic under a '#' filter: not a rig's
        const std::string &rig = where->rig;
        if (rig.size() > RIG_NAME_MAX)
            return skip(skipped_.long_name,
                        "a rig name longer than " + std::to_string(RIG_NAME_MAX) + " bytes");
        if (n > RIG_MESSAGE_MAX)
            return skip(skipped_.too_big, "a message larger than " +
                                              std::to_string(RIG_MESSAGE_MAX) + " bytes from " +
                                              rig_text(rig));
        if (where->frames)
            frame(rig, data, n);
        else
            status(rig, data, n);
    }

    bool done() const { return options_.count && shown_ >= *options_.count; }
    unsigned long long shown() const { return shown_; }
    Lab &lab() { return lab_; }
    Notices &notices() { return notices_; }
    const Skipped &skipped() const { return skipped_; }
    unsigned long long duplicates() const { return duplicates_; }

    void show_on(WebView *web) { web_ = web; }

    void close_recordings()
    {
        if (recordings_)
            recordings_->close();
    }

private:
    void frame(const std::string &rig, const char *data, std::size_t n)
    {
        if (done())
            return;
        const auto m = parse_frame_message(data, n);
        if (!m)
            return skip(skipped_.not_frame,
                        "a message from " + rig_text(rig) + " that is not a frame line");
        if (!admit(rig))
            return;
        unsigned long long missing = 0;
        const auto order = lab_.frame(rig, *m, Clock::now(), missing);
        if (order == FrameOrder::duplicate) {
            ++duplicates_;
            return;
        }
        if (order == FrameOrder::gap)
            notices_.say(rig_text(rig) + ": " + frames_text(missing) + " missing (" +
                         std::to_string(m->stamp.number - missing) + " to " +
                         std::to_string(m->stamp.number - 1) + ")");
        if (order == FrameOrder::restart)
            notices_.say(rig_text(rig) + ": its numbering began again at " +
                         std::to_string(m->stamp.number));
        if (recordings_) {
            const std::string said = recordings_->frame(rig, *m, wall_clock_micros());
            if (!said.empty())
                notices_.say(said);
        }
        writer_.add(rig_line(format_, rig, *m));
        if (web_)
            web_->rig_frame(rig, *m);
        ++shown_;
    }

    void status(const std::string &rig, const char *data, std::size_t n)
    {
        const auto state = parse_status_message(data, n);
        if (!state)
            return skip(skipped_.not_status, "a status from " + rig_text(rig) + " that is not one");
        if (!admit(rig))
            return;
        if (lab_.status(rig, *state))
            notices_.say(rig_text(rig) + ": " + state_name(*state));
    }

    bool admit(const std::string &rig)
    {
        if (lab_.admit(rig))
            return true;
        if (skipped_.past_rigs++ == 0)
            notices_.say("tracking " + std::to_string(lab_.max_rigs()) +
                         " rigs, the most it takes" +
                         (options_.record.empty() ? "" : " while recording") +
                         ": messages of further rigs are counted and skipped");
        return false;
    }

    // The first message skipped for each reason is said; the rest are
    // counted for the summary.
    void skip(unsigned long long &count, const std::string &what)
    {
        if (count++ == 0)
            notices_.say("skipped " + what + " (further ones are counted)");
    }

    const ListenOptions &options_;
    const FrameFormat format_;
    Writer &writer_;
    Lab lab_;
    std::optional<RigRecordings> recordings_;
    Notices notices_;
    Skipped skipped_;
    unsigned long long shown_ = 0;
    unsigned long long duplicates_ = 0;
    WebView *web_ = nullptr; // --web
};

std::vector<std::string> filters_of(const std::string &filter)
{
    // A '#' filter takes everything under it; the rigs' topics are picked
    // out by their last level.
    if (filter == "#" || (filter.size() >= 2 && filter.compare(filter.size() - 2, 2, "/#") == 0))
        return {filter};
    return {filter + "/frames", filter + "/status"};
}

void summary(Listener &listener, Writer &writer, double took)
{
    listener.notices().flush();
    const Skipped &skipped = listener.skipped();
    if (skipped.total() > 0)
        warn(std::to_string(skipped.total()) + " messages skipped: " + skipped.text());
    const auto rigs = listener.lab().with_missing();
    constexpr std::size_t SHOWN = 10;
    unsigned long long missing = 0;
    for (std::size_t k = 0; k < rigs.size(); ++k) {
        missing += rigs[k].missing;
        if (k < SHOWN)
            warn(rig_text(rigs[k].name) + ": " + std::to_string(rigs[k].missing) + " of " +
                 frames_text(rigs[k].frames + rigs[k].missing) + " missing");
    }
    if (rigs.size() > SHOWN)
        warn("and " + std::to_string(rigs.size() - SHOWN) + " more rigs with frames missing");
    if (listener.duplicates() > 0)
        warn(frames_text(listener.duplicates()) + " sent again (already shown) skipped");
    warn(frames_text(listener.shown()) + " from " + std::to_string(listener.lab().rigs()) +
         (listener.lab().rigs() == 1 ? " rig" : " rigs") + " in " + format("%.1f", took) + " s" +
         (writer.dropped() > 0 ? ", " + std::to_string(writer.dropped()) + " dropped" : "") +
         (missing > 0 ? ", " + std::to_string(missing) + " missing" : ""));
}

int listen(const ListenOptions &o)
{
    install_stop_handlers();
    std::cerr.tie(nullptr); // a warning never waits on a stalled stdout
    MqttSubscription subscription{o.url, mqtt_password(o.password_file), o.ca_file,
                                  filters_of(o.url.topic), MAX_PACKET};
    auto writer_share = std::make_shared<Writer>();
    Writer &writer = *writer_share;
    Listener listener(o, writer);
    // Listening before the broker is asked for anything: a taken web port
    // stops the run at once.
    std::optional<WebView> web;
    if (o.web) {
        Lab &lab = listener.lab();
        web.emplace(*o.web, LabSource{[&lab](Clock::time_point now) { return lab.snapshot(now); },
                                      lab.max_rigs()});
        listener.show_on(&*web);
    }
    MqttSubscriber subscriber(subscription,
                              [&listener](const std::string &topic, const char *data,
                                          std::size_t n) { listener.message(topic, data, n); });
    const auto started = Clock::now();
    if (!subscriber.connect(CONNECT_TIMEOUT))
        throw Failure("stopped before the broker at " + subscriber.where() + " answered");
    writer.start(format_of(o) == FrameFormat::csv ? "rig," + frame_lines_header(FrameFormat::csv)
                                                  : "");
    const auto deadline = o.seconds ? started + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(*o.seconds))
                                    : Clock::time_point::max();
    unsigned long long dropped_seen = 0;
    auto last_check = started;
    while (!stop_requested() && !writer.failed() && !listener.done()) {
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        subscriber.run_for(static_cast<int>(std::min<long long>(POLL_MS, left.count() + 1)));
        const std::string notice = subscriber.take_notice();
        if (!notice.empty())
            listener.notices().say(notice);
        if (Clock::now() - last_check >= std::chrono::seconds(1)) {
            last_check = Clock::now();
            if (writer.dropped() > dropped_seen && dropped_seen == 0)
                listener.notices().say("the output is not keeping up: frames are being dropped");
            dropped_seen = writer.dropped();
        }
    }
    subscriber.disconnect();
    listener.close_recordings();
    if (web)
        web->end();
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    if (!writer.finish()) {
        const auto taken = stop_output_for_good();
        (void)taken;
        warn("stopped with " + frames_text(writer.queued()) +
             " not written: nothing was taking the output");
        summary(listener, writer, took);
        std::fflush(stderr);
        end_process_now(writer.dropped() > 0 ? EXIT_FAILED : 0);
    }
    writer.rethrow_failure();
    summary(listener, writer, took);
    if (listener.shown() == 0) {
        const std::size_t rigs = listener.lab().rigs();
        throw Failure("no frame from any rig under " + o.url.topic + " at " + subscriber.where() +
                      " in " + format("%.1f", took) + " s" +
                      (rigs > 0 ? " (" + std::to_string(rigs) + " sent only a status)" : "") +
                      (listener.skipped().total() > 0 ? " (every message was skipped)" : ""));
    }
    if (writer.dropped() > 0)
        throw Failure(std::to_string(writer.dropped()) + " of " + frames_text(listener.shown()) +
                      " dropped: the output did not keep up");
    unsigned long long missing = 0;
    for (const auto &rig : listener.lab().with_missing())
        missing += rig.missing;
    if (missing > 0)
        throw Failure(frames_text(missing) + " missing from the rigs' numbering");
    return 0;
}

} // namespace

CLI::App *add_listen(CLI::App &app)
{
    ListenOptions &o = options();
    auto *cmd = app.add_subcommand(
        "listen", "Show every frame of every rig under an MQTT topic filter, from a broker");
    cmd->add_option_function<std::string>(
           "url",
           [&o](const std::string &s) {
               o.url = parse_mqtt_url("the URL", s, MqttTopicKind::filter);
               o.url_text = s;
           },
           "mqtt://[USER@]HOST[:PORT]/FILTER or mqtts://...: the broker, and the rigs' "
           "prefixes (lab/+ or lab/#; a rig publishes PREFIX/frames and PREFIX/status)")
        ->type_name("URL")
        ->required();
    auto *json = cmd->add_flag("--json", o.json,
                               "One JSON line per frame: the monitor's, with \"rig\":\"PREFIX\" "
                               "first");
    cmd->add_flag("--csv", o.csv, "A CSV header, then one row per frame, the rig first")
        ->excludes(json);
    cmd->add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, MAX_COUNT); },
           "Stop after N frames (of all rigs)")
        ->type_name("N");
    cmd->add_option_function<std::string>(
           "--seconds",
           [&o](const std::string &s) { o.seconds = parse_positive("--seconds", s, MAX_SECONDS); },
           "Stop after S seconds")
        ->type_name("S");
    cmd->add_option_function<std::string>(
           "--record",
           [&o](const std::string &s) {
               if (s.empty())
                   throw UsageError("--record needs the name of a folder, not an empty one");
               o.record = s;
           },
           "Record each rig into DIR/NAME.zrec, its name percent-encoded (lab%2Frig7.zrec)")
        ->type_name("DIR");
    cmd->add_option("--mqtt-password-file", o.password_file,
                    "The login's password: the first line of FILE (else ZORVANE_MQTT_PASSWORD)")
        ->type_name("FILE");
    cmd->add_option("--mqtt-ca", o.ca_file,
                    "mqtts://: the CA certificate (PEM) that signed the broker's (else the "
                    "system's)")
        ->type_name("FILE");
    cmd->add_option_function<std::string>(
           "--web", [&o](const std::string &s) { o.web = parse_web_address(s); },
           "Serve the lab's page at http://ADDRESS:PORT/: a tile per rig, each opening the "
           "rig's chart (ADDRESS: 127.0.0.1 unless named; PORT 0: any free port)")
        ->type_name("[ADDRESS:]PORT");
    cmd->callback([&o] {
        if (!o.ca_file.empty() && !o.url.tls)
            throw UsageError("--mqtt-ca is for mqtts:// URLs (TLS)");
    });
    return cmd;
}

int run_listen() { return listen(options()); }

} // namespace tool
