// zorvane listen: the frames of every rig under a filter, from a broker.
//
// The broker's connection is served on the calling thread: each message is
// checked (a frame line or a status, of a bounded size, from a rig name of a
// bounded length, and at most so many rigs), put in its rig's order, recorded
// (--record) and queued for a thread of its own that writes the lines. That
// queue is bounded: an output that falls behind loses frames, counted and
// reported, never the broker's connection or the process's memory.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#ifndef _WIN32
#  include <sys/resource.h>
#endif

#include "clock.hpp"
#include "commands/commands.hpp"
#include "errors.hpp"
#include "formats/frame_lines.hpp"
#include "mqtt/lab.hpp"
#include "mqtt/mqtt_subscriber.hpp"
#include "mqtt/mqtt_url.hpp"
#include "mqtt/rig_messages.hpp"
#include "mqtt/rig_recordings.hpp"
#include "outputs/line_queue.hpp"
#include "outputs/words.hpp"
#include "stop_signals/stop_signals.hpp"
#include "streams/output.hpp"
#include "terminal/terminal.hpp"
#include "web/web_view.hpp"

namespace tool {

namespace {

constexpr std::size_t MAX_RIGS = 1000;
// A recording keeps its file open, and a process may open only so many.
constexpr std::size_t MAX_RECORDED_RIGS = 400;
// Descriptors kept for the rest: the broker's socket, the library's, the
// standard streams, the run's own files.
constexpr std::size_t DESCRIPTORS_KEPT = 32;

// As many rigs as may be recorded at once here: under a low limit on open
// files (ulimit -n), raised as far as allowed first, fewer than
// MAX_RECORDED_RIGS, so that a flood of rig names is refused as any rig past
// the bound is, not met as a file that cannot be created, ending the run.
std::size_t recorded_rigs_bound()
{
#ifndef _WIN32
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return MAX_RECORDED_RIGS;
    const rlim_t wanted = MAX_RECORDED_RIGS + DESCRIPTORS_KEPT;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur <= DESCRIPTORS_KEPT)
        throw Failure("too few files may be open (ulimit -n " + std::to_string(limit.rlim_cur) +
                      ") to record any rig");
    return std::min<std::size_t>(MAX_RECORDED_RIGS, limit.rlim_cur - DESCRIPTORS_KEPT);
#else
    return MAX_RECORDED_RIGS;
#endif
}
// The broker's packet bound: a message, its topic and the protocol's bytes.
constexpr std::size_t MAX_PACKET = RIG_MESSAGE_MAX + RIG_NAME_MAX + 1024;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr int POLL_MS = 100;
// Lines held for an output that has fallen behind: seconds of a lab's frames,
// a few MiB at most.
constexpr std::size_t QUEUE_BYTES = 8 << 20;
constexpr std::size_t BATCH_LINES = 256;
// Warnings a hostile publisher could make endless (gaps, states) are shown
// this many a second at most; the rest are counted.
constexpr unsigned NOTICES_PER_SECOND = 20;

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

// The lines' writer: a thread of its own writes what the broker's side
// queues, so a stalled output never holds the broker's connection. The
// lines are made on the broker's side (each rig's own), so the queue holds
// them whole and is bounded in bytes.
class ListenLines : public LineQueue<std::string> {
public:
    explicit ListenLines(std::string header)
        : LineQueue(QUEUE_BYTES, BATCH_LINES), header_(std::move(header))
    {
    }

private:
    std::string header() const override { return header_; }
    void append_line(std::string &lines, const std::string &line) const override { lines += line; }
    std::size_t cost(const std::string &line) const override { return line.size(); }

    const std::string header_;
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
    std::string text(std::size_t max_rigs) const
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
        part(past_rigs, "from rigs past the " + std::to_string(max_rigs) + " tracked");
        return parts;
    }
};

class Listener {
public:
    Listener(const ListenOptions &o, ListenLines &writer)
        : options_(o), format_(format_of(o)), writer_(writer),
          lab_(o.record.empty() ? MAX_RIGS : recorded_rigs_bound())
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
    ListenLines &writer_;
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

void summary(Listener &listener, ListenLines &writer, double took)
{
    listener.notices().flush();
    const Skipped &skipped = listener.skipped();
    if (skipped.total() > 0)
        warn(std::to_string(skipped.total()) +
             " messages skipped: " + skipped.text(listener.lab().max_rigs()));
    const auto rigs = listener.lab().with_missing();
    constexpr std::size_t SHOWN = 10;
    unsigned long long missing = 0;
    for (std::size_t k = 0; k < rigs.size(); ++k) {
        missing = add_missing(missing, rigs[k].missing);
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
    auto writer_share = std::make_shared<ListenLines>(
        format_of(o) == FrameFormat::csv ? "rig," + frame_lines_header(FrameFormat::csv) : "");
    ListenLines &writer = *writer_share;
    // On the way out after an error too, the writer is ended (or left, when
    // its output takes nothing).
    struct Ender {
        ListenLines &writer;
        bool done = false;
        ~Ender()
        {
            if (!done)
                writer.end();
        }
    } ender{writer};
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
    writer.start();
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
    writer.close();
    if (!writer.wait_written()) {
        // Nothing is written after this: the count is final.
        const auto taken = stop_output_for_good();
        writer.leave();
        ender.done = true;
        warn("stopped with " + frames_text(writer.unwritten(taken)) +
             " not written: nothing was taking the output");
        summary(listener, writer, took);
        std::fflush(stderr);
        end_process_now(writer.dropped() > 0 ? EXIT_FAILED : 0);
    }
    ender.done = true;
    writer.end();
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
        missing = add_missing(missing, rig.missing);
    if (missing > 0)
        throw Failure(frames_text(missing) + " missing from the rigs' numbering");
    return 0;
}

} // namespace

int run_listen(const ListenOptions &options) { return listen(options); }

} // namespace tool
