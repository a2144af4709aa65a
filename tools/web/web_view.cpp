#include "web/web_view.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "clock.hpp"
#include "errors.hpp"
#include "formats/frames.hpp"
#include "formats/hex.hpp"
#include "mqtt/lab.hpp"
#include "stop_signals/stop_signals.hpp"
#include "web/listen_socket.hpp"
#include "web/web_page.hpp"

namespace tool {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Frames held for clients that fall behind or reconnect: 8 s at 2,000
// frames/s, a few megabytes.
constexpr std::size_t RING_FRAMES = 16384;
// A client new to the stream first gets the frames of the last 30 s the ring
// holds, so a page opened late starts with its window filled...
constexpr auto FIRST_WINDOW = std::chrono::seconds(30);
// ...but never the oldest frames of a full ring, which the reading thread
// may let go of before the client has been sent them: it starts with this
// many frames (1 s at 2,000 frames/s) to spare.
constexpr std::size_t FIRST_SPARE = RING_FRAMES / 8;
// Connections served at once (half-open ones included), and of them event
// streams. Past the first bound a connection still waiting for its request
// makes room for a new one, the longest waiting first; when every one is
// being served, the new one is answered 503 at once (at most REFUSING of
// those are open; further ones are closed unanswered).
constexpr std::size_t MAX_CONNECTIONS = 32;
constexpr int MAX_STREAMS = 24;
constexpr std::size_t REFUSING = 32;
// A request's line and headers together, and the time they may take to
// arrive; a connection kept open between requests gets the same time again.
constexpr std::size_t HEADER_LIMIT = 8192;
constexpr auto HEADER_TIME = std::chrono::seconds(3);
// A write its client takes nothing of for this long ends the connection, so
// a stalled client ends its own stream and never holds up the monitor's end.
constexpr auto SEND_TIME = std::chrono::seconds(2);
constexpr std::size_t WRITE_PIECE = 16384;
// After an answer that closes the connection, what the client still sends
// is read and thrown away, for a moment and a few bytes at most, so that the
// answer is not lost to a reset: never parsed, never kept.
constexpr auto LINGER_TIME = std::chrono::seconds(1);
constexpr std::size_t LINGER_BYTES = 65536;
// Events a client takes from the ring at a time.
constexpr std::size_t BATCH_FRAMES = 512;
// How often a stream looks for new frames: the reading thread wakes nobody,
// so it pays nothing per client.
constexpr auto CLIENT_TICK = std::chrono::milliseconds(20);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(250);
// At the end, how long clients are given to read that the monitor has ended.
// A stream still behind halfway through is told it lost the frames it has
// yet to be sent, and then the end, so that a slow page on a busy machine
// still learns the monitor ended instead of losing its stream unexplained.
constexpr auto END_GRACE = std::chrono::seconds(2);
// listen --web: the rigs' frames held for their charts, all rigs together,
// shared evenly among the rigs heard (each at most RING_FRAMES, as the
// monitor's); and how often the lab page is sent every rig's tile.
constexpr std::size_t RIG_RINGS_BYTES = 64 << 20;
constexpr auto LAB_INTERVAL = std::chrono::milliseconds(500);
constexpr auto LAB_AGAIN = std::chrono::milliseconds(50);
// A frame held costs its line and about this much besides.
constexpr std::size_t HELD_COST = 96;
// A failed accept (no descriptor left) is tried again after a pause.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

struct Held {
    unsigned long long number; // the event's id
    Clock::time_point at;
    std::string line;     // the JSON line, without its newline
    bool restart = false; // a rig's first frame of a new session
};

// The frames one stream's clients are sent, numbered from 1 without a gap
// (the monitor's frame numbers; a rig's own count of what listen showed, as
// a rig's numbers may jump or begin again).
struct FrameRing {
    std::deque<Held> ring;
    std::size_t bytes = 0;
    bool trimmed = false;                         // has let go of frames
    unsigned long long last = 0;                  // the number of the last frame added
    std::optional<unsigned long long> rig_number; // a rig's: its own last frame number

    void add(unsigned long long number, Clock::time_point now, std::string line,
             bool restart = false)
    {
        bytes += line.size() + HELD_COST;
        ring.push_back(Held{number, now, std::move(line), restart});
        last = number;
    }

    // A rig's frame: one numbered at or below the last began a new session
    // (a late copy is never passed on by listen). Its chart starts again:
    // the old session's frames are let go, and the frame carries a restart,
    // so that no chart draws two sessions over the same times.
    void add_rig(unsigned long long number, Clock::time_point now, std::string line)
    {
        const bool restart = rig_number && number <= *rig_number;
        rig_number = number;
        if (restart) {
            ring.clear();
            bytes = 0;
        }
        add(last + 1, now, std::move(line), restart);
    }

    void trim(std::size_t max_bytes)
    {
        while (!ring.empty() && (ring.size() > RING_FRAMES || bytes > max_bytes)) {
            bytes -= ring.front().line.size() + HELD_COST;
            ring.pop_front();
            trimmed = true;
        }
    }
};

// What a stream follows.
enum class Source { monitor, lab, rig };

// One client's place in the stream.
struct Cursor {
    Source source = Source::monitor;
    std::string rig;           // Source::rig: whose frames
    FrameRing *ring = nullptr; // Source::rig: its frames (a rig's ring lives as long as the view)
    std::optional<unsigned long long> resume; // the Last-Event-ID it gave
    bool placed = false;
    bool sent = false;               // a frame
    unsigned long long next = 0;     // the number of the next frame to send
    unsigned long long lab_sent = 0; // Source::lab: the last tiles sent
    bool told_end = false;
    Clock::time_point status_due{};
};

// A rig's name in a URL's query: every byte but letters, digits, '-', '_',
// '.' and '~' as %XX, so no name can end the value or climb out of the path.
std::string percent_encoded(const std::string &name)
{
    std::string out;
    for (const unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
        }
    }
    return out;
}

// The value of `key` in a query (a=1&b=2), percent-decoded; nothing when it
// is absent or not well encoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.size() < key.size() + 1 || pair.compare(0, key.size(), key) != 0 ||
            pair[key.size()] != '=')
            continue;
        std::string value;
        for (std::size_t k = key.size() + 1; k < pair.size(); ++k) {
            if (pair[k] != '%') {
                value += pair[k];
                continue;
            }
            if (k + 2 >= pair.size())
                return std::nullopt;
            const int high = hex_digit(pair[k + 1]), low = hex_digit(pair[k + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            value += static_cast<char>(high * 16 + low);
            k += 2;
        }
        return value;
    }
    return std::nullopt;
}

bool is_loopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool is_wildcard(const std::string &host) { return host == "0.0.0.0" || host == "::"; }

// An address written as digits (IPv4) or in brackets (IPv6): no name that a
// rebinding DNS server could point at this machine.
bool is_ip_literal(const std::string &host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

std::string url_host(const std::string &host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string number_text(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", x);
    return text;
}

std::string_view view_of(beast::string_view text) { return {text.data(), text.size()}; }

// As listen says it (state_name), kept here so the view needs nothing of
// listen's but its lab's snapshot.
const char *state_word(RigState state)
{
    switch (state) {
    case RigState::live: return "live";
    case RigState::ended: return "ended";
    case RigState::offline: return "offline";
    case RigState::unknown: break;
    }
    return "unknown";
}

std::string hex(std::size_t n)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[n % 16]);
        n /= 16;
    } while (n);
    return digits;
}

std::optional<unsigned long long> event_id(std::string_view text)
{
    if (text.empty() || text.size() >= 20 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    return std::stoull(std::string(text));
}

// An answer with a body of its own. `extra`: header lines, each ending "\r\n".
std::string answer_text(int status, std::string_view reason, std::string_view type,
                        std::string_view body, bool head_only, bool keep,
                        std::string_view extra = {})
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nX-Content-Type-Options: nosniff\r\n";
    text += extra;
    if (!keep)
        text += "Connection: close\r\n";
    text += "\r\n";
    if (!head_only)
        text += body;
    return text;
}

std::string plain(int status, std::string_view reason, std::string_view body, bool keep,
                  std::string_view extra = {})
{
    return answer_text(status, reason, "text/plain", body, false, keep, extra);
}

class Connection;

} // namespace

struct WebView::Impl {
    // The network, served by one thread of its own (`thread`); only that
    // thread touches the connections. Declared first, so it is destroyed last.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    std::list<std::shared_ptr<Connection>> connections;
    std::size_t served = 0;   // of `connections`, those not being refused
    std::size_t refusing = 0; // and those being answered 503
    std::thread thread;
    std::string host;
    int port = 0;

    // listen --web: the lab, and its tiles as last sent (the network
    // thread's alone).
    std::optional<LabSource> lab;
    std::vector<RigView> rigs_seen;
    std::map<std::string, std::size_t> rig_index; // into rigs_seen
    std::string lab_json;
    unsigned long long lab_frames = 0;
    unsigned long long lab_generation = 0;
    Clock::time_point lab_at{};

    // Shared with the reading thread and end(), under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    FrameRing monitor_ring;
    std::map<std::string, std::unique_ptr<FrameRing>> rig_rings;
    std::size_t rig_ring_bytes = RIG_RINGS_BYTES; // each rig's share
    unsigned long long frames = 0;
    unsigned long long dropped = 0;
    std::string notice;
    bool ended = false;
    bool hurry = false; // half of END_GRACE gone: streams behind skip to the end
    int streams = 0;
    int untold = 0; // open streams not yet told of the end
    Clock::time_point last_frame = Clock::now();
    Clock::time_point rate_since = Clock::now();
    unsigned long long frames_at_rate = 0;
    double per_second = 0;

    bool host_allowed(const std::string &header) const
    {
        const std::string suffix = ":" + std::to_string(port);
        if (header.size() <= suffix.size() ||
            header.compare(header.size() - suffix.size(), suffix.size(), suffix) != 0)
            return false;
        const std::string name = lower(header.substr(0, header.size() - suffix.size()));
        if (name == lower(url_host(host)))
            return true;
        if (is_loopback(host) || is_wildcard(host))
            return name == "localhost" || name == "127.0.0.1" || name == "[::1]" ||
                   (is_wildcard(host) && is_ip_literal(name));
        return false;
    }

    // Status, under the lock.
    std::string status_json(Clock::time_point now)
    {
        const double span = std::chrono::duration<double>(now - rate_since).count();
        if (span >= 1.0) {
            per_second = static_cast<double>(frames - frames_at_rate) / span;
            rate_since = now;
            frames_at_rate = frames;
        }
        const double since = std::chrono::duration<double>(now - last_frame).count();
        return "{\"frames\":" + std::to_string(frames) +
               ",\"per_second\":" + number_text(per_second) +
               ",\"dropped\":" + std::to_string(dropped) +
               ",\"since_frame\":" + (frames ? number_text(since) : "null") +
               ",\"notice\":" + json_string(notice) + "}";
    }

    std::string end_json() const
    {
        return "{\"frames\":" + std::to_string(frames) + ",\"dropped\":" + std::to_string(dropped) +
               "}";
    }

    // Where a client starts, under the lock and in the same hold as its
    // first frames are taken: after the event it last saw, or with the last
    // FIRST_WINDOW of frames held, short of what the ring is about to let go.
    void place(Cursor &cursor, const FrameRing &held, Clock::time_point now)
    {
        cursor.placed = true;
        const auto &ring = held.ring;
        if (cursor.resume) {
            // From an earlier run: from now on.
            cursor.next = std::min(*cursor.resume, held.last) + 1;
            return;
        }
        const auto since = now - FIRST_WINDOW;
        auto first = std::find_if(ring.begin(), ring.end(),
                                  [since](const Held &h) { return h.at >= since; });
        if (held.trimmed)
            first = std::max(first, ring.begin() +
                                        static_cast<std::ptrdiff_t>(std::min(
                                            ring.size(), FIRST_SPARE * ring.size() / RING_FRAMES)));
        cursor.next = first == ring.end() ? held.last + 1 : first->number;
    }

    // What a client is sent next: empty when there is nothing yet.
    std::string take(Cursor &cursor)
    {
        if (cursor.source == Source::lab)
            return take_lab(cursor);
        std::string out;
        const auto now = Clock::now();
        if (cursor.source == Source::rig)
            refresh_lab(now);
        std::lock_guard<std::mutex> lock(mutex);
        FrameRing &held = cursor.source == Source::rig ? *cursor.ring : monitor_ring;
        const auto &ring = held.ring;
        const unsigned long long frames = held.last;
        if (!cursor.placed) {
            place(cursor, held, now);
            out += "retry: 1000\n\n";
        }
        if (!ring.empty() && cursor.next < ring.front().number) {
            out += "event: lost\ndata: {\"frames\":" +
                   std::to_string(ring.front().number - cursor.next) + "}\n\n";
            cursor.next = ring.front().number;
        }
        if (hurry && cursor.next <= frames) {
            out += "event: lost\ndata: {\"frames\":" + std::to_string(frames + 1 - cursor.next) +
                   "}\n\n";
            cursor.next = frames + 1;
        }
        if (!ring.empty() && cursor.next <= frames) {
            auto at = ring.begin() + static_cast<std::ptrdiff_t>(cursor.next - ring.front().number);
            for (std::size_t k = 0; k < BATCH_FRAMES && at != ring.end(); ++k, ++at) {
                // Only to a page that drew frames before (here, or before
                // it reconnected): a page opened since has none to forget.
                if (at->restart && (cursor.sent || cursor.resume))
                    out += "event: restart\ndata: {}\n\n";
                cursor.sent = true;
                out += "id: " + std::to_string(at->number) + "\ndata: ";
                out += at->line;
                out += "\n\n";
                cursor.next = at->number + 1;
            }
        }
        if (now >= cursor.status_due) {
            cursor.status_due = now + STATUS_INTERVAL;
            out += "event: status\ndata: " +
                   (cursor.source == Source::rig ? rig_status_json(cursor.rig) : status_json(now)) +
                   "\n\n";
        }
        if (ended && cursor.next > frames && !cursor.told_end) {
            cursor.told_end = true;
            out += "event: end\ndata: " +
                   (cursor.source == Source::rig ? rig_end_json(cursor.rig) : end_json()) + "\n\n";
        }
        return out;
    }

    // The lab's tiles, taken again when LAB_INTERVAL has passed. On the
    // network thread.
    void refresh_lab(Clock::time_point now, bool now_please = false)
    {
        if (!lab || (!now_please && lab_generation > 0 && now - lab_at < LAB_INTERVAL))
            return;
        lab_at = now;
        ++lab_generation;
        rigs_seen = lab->snapshot(now);
        lab_frames = 0;
        for (const RigView &v : rigs_seen)
            lab_frames += v.frames;
        rig_index.clear();
        for (std::size_t k = 0; k < rigs_seen.size(); ++k)
            rig_index[rigs_seen[k].name] = k;
        lab_json = lab_tiles_json();
    }

    // A rig's ring, made when first asked for, under the lock: each new one
    // makes every rig's share smaller, and the rings are trimmed to it at
    // once, so that all of them together keep within RIG_RINGS_BYTES.
    FrameRing &rig_ring_locked(const std::string &rig)
    {
        auto &ring = rig_rings[rig];
        if (!ring) {
            ring = std::make_unique<FrameRing>();
            rig_ring_bytes = RIG_RINGS_BYTES / rig_rings.size();
            for (auto &entry : rig_rings)
                entry.second->trim(rig_ring_bytes);
        }
        return *ring;
    }

    std::string lab_tiles_json() const
    {
        std::string out = "{\"rigs\":[";
        for (const RigView &v : rigs_seen) {
            if (out.back() != '[')
                out += ',';
            out += "{\"name\":" + json_string(v.name) +
                   ",\"path\":" + json_string("/rig?name=" + percent_encoded(v.name)) +
                   ",\"state\":" + json_string(state_word(v.state)) +
                   ",\"frames\":" + std::to_string(v.frames) +
                   ",\"number\":" + std::to_string(v.number) +
                   ",\"per_second\":" + number_text(v.per_second) +
                   ",\"missing\":" + std::to_string(v.missing) + ",\"since_frame\":" +
                   (v.seconds_since_frame ? number_text(*v.seconds_since_frame) : "null") +
                   ",\"values\":";
            if (v.values) {
                out += '[';
                for (std::size_t k = 0; k < 7; ++k)
                    out += (k ? "," : "") + std::to_string(v.values->words[k]);
                out += ']';
            } else {
                out += "null";
            }
            out += '}';
        }
        return out + "],\"max_rigs\":" + std::to_string(lab->max_rigs) + "}";
    }

    // A rig heard since the tiles were last taken is looked for again, but
    // not more often than LAB_AGAIN: asking for names nobody has costs a
    // client no more than the tiles' own pace.
    const RigView *rig_known(const std::string &rig)
    {
        const auto now = Clock::now();
        refresh_lab(now);
        if (!rig_seen(rig) && now - lab_at >= LAB_AGAIN)
            refresh_lab(now, true);
        return rig_seen(rig);
    }

    const RigView *rig_seen(const std::string &rig) const
    {
        const auto found = rig_index.find(rig);
        return found == rig_index.end() ? nullptr : &rigs_seen[found->second];
    }

    // A rig's counts as the monitor at the rig says its own: the last frame's
    // number, the frames its numbering skipped as dropped, and a state other
    // than live as the notice.
    std::string rig_status_json(const std::string &rig) const
    {
        const RigView *v = rig_seen(rig);
        if (!v)
            return "{\"frames\":0,\"per_second\":0.000,\"dropped\":0,\"since_frame\":null,"
                   "\"notice\":\"\"}";
        const std::string notice = v->state == RigState::offline ? "the rig is offline"
                                   : v->state == RigState::ended ? "the rig's monitor has ended"
                                                                 : "";
        return "{\"frames\":" + std::to_string(v->number) +
               ",\"per_second\":" + number_text(v->per_second) +
               ",\"dropped\":" + std::to_string(v->missing) + ",\"since_frame\":" +
               (v->seconds_since_frame ? number_text(*v->seconds_since_frame) : "null") +
               ",\"notice\":" + json_string(notice) + "}";
    }

    std::string rig_end_json(const std::string &rig) const
    {
        const RigView *v = rig_seen(rig);
        return "{\"frames\":" + std::to_string(v ? v->number : 0) +
               ",\"dropped\":" + std::to_string(v ? v->missing : 0) + "}";
    }

    std::string take_lab(Cursor &cursor)
    {
        std::string out;
        if (!cursor.placed) {
            cursor.placed = true;
            out += "retry: 1000\n\n";
        }
        refresh_lab(Clock::now());
        if (cursor.lab_sent != lab_generation) {
            cursor.lab_sent = lab_generation;
            out += "event: lab\ndata: " + lab_json + "\n\n";
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (ended && !cursor.told_end) {
            cursor.told_end = true;
            out += "event: end\ndata: {\"rigs\":" + std::to_string(rigs_seen.size()) +
                   ",\"frames\":" + std::to_string(lab_frames) + "}\n\n";
        }
        return out;
    }

    // A rig's frames, for its chart's stream: nothing for a rig the lab does
    // not know.
    FrameRing *rig_ring(const std::string &rig)
    {
        if (!rig_known(rig))
            return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        return &rig_ring_locked(rig);
    }

    // A stream's place, or why there is none.
    std::optional<std::string> stream_refused(bool open)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended)
            return lab ? "listen has ended\n" : "the monitor has ended\n";
        if (streams >= MAX_STREAMS)
            return "too many clients\n";
        if (open) {
            ++streams;
            ++untold;
        }
        return std::nullopt;
    }

    void told(bool &counted)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!counted) {
            counted = true;
            --untold;
        }
        changed.notify_all();
    }

    void stream_closed(bool &counted)
    {
        told(counted);
        std::lock_guard<std::mutex> lock(mutex);
        --streams;
    }

    void listen(const WebAddress &address);
    void accept();
    void accepted(tcp::socket socket);
    void forget(std::list<std::shared_ptr<Connection>>::iterator place, bool refused);
    void close_all();
};

namespace {

// One client's connection: its requests read one at a time (line and
// headers only, never a body), each answered; or an event stream. Lives on
// the network thread, held by WebView::Impl::connections and by the handler
// of whatever it waits for.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(WebView::Impl &view, tcp::socket socket, bool refused)
        : view_(view), stream_(std::move(socket)), tick_(stream_.get_executor()), refused_(refused)
    {
    }

    std::list<std::shared_ptr<Connection>>::iterator place;

    void start()
    {
        if (refused_)
            send(plain(503, "Service Unavailable", "too many connections\n", false), After::linger);
        else
            read_request();
    }

    // Waiting for a request, or only for its client to go: it may make room.
    bool idle() const
    {
        return !refused_ && (state_ == State::waiting || state_ == State::lingering);
    }

    void close()
    {
        if (state_ == State::closed)
            return;
        state_ = State::closed;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        tick_.cancel();
        if (streaming_)
            view_.stream_closed(told_);
        view_.forget(place, refused_); // may be the last hold on this
    }

private:
    enum class State { waiting, answering, streaming, lingering, closed };
    enum class After { read, linger, pump, ended };

    void read_request()
    {
        state_ = State::waiting;
        parser_.emplace();
        parser_->header_limit(HEADER_LIMIT);
        stream_.expires_after(HEADER_TIME);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->read(ec); });
    }

    void read(beast::error_code ec)
    {
        if (state_ == State::closed)
            return;
        if (!ec)
            return answer();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return send(plain(431, "Request Header Fields Too Large",
                              "the request's line and headers are too long\n", false),
                        After::linger);
        const bool unparsable =
            ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (unparsable)
            return send(plain(400, "Bad Request", "not a request\n", false), After::linger);
        close(); // a client that went, or took too long: nothing to answer
    }

    void answer()
    {
        state_ = State::answering;
        const auto &request = parser_->get();
        // A body, which nothing here asks for, is never read: the answer
        // closes the connection before it.
        const bool keep = request.keep_alive() && parser_->is_done();
        const After after = keep ? After::read : After::linger;
        const bool head = request.method() == http::verb::head;
        if (request.method() != http::verb::get && !head)
            return send(plain(405, "Method Not Allowed", "only GET and HEAD\n", false,
                              "Allow: GET, HEAD\r\n"),
                        After::linger);
        const auto host = request.find(http::field::host);
        if (request.count(http::field::host) > 1)
            return send(plain(400, "Bad Request", "more than one Host\n", false), After::linger);
        if (host == request.end() || !view_.host_allowed(std::string(view_of(host->value()))))
            // Another site's page, reaching here through its DNS.
            return send(plain(403, "Forbidden", "wrong Host\n", keep), after);
        std::string_view path = view_of(request.target());
        const std::string_view query =
            path.find('?') == path.npos ? std::string_view() : path.substr(path.find('?') + 1);
        path = path.substr(0, path.find('?'));
        if (path == "/dygraph.js")
            return send(answer_text(200, "OK", "text/javascript", dygraph_js(), head, keep), after);
        if (path == "/dygraph.css")
            return send(answer_text(200, "OK", "text/css", dygraph_css(), head, keep), after);
        if (!view_.lab) {
            if (path == "/")
                return send(html(live_page(), head, keep), after);
            if (path == "/frames")
                return frames(Cursor{}, head, keep, after);
        } else {
            if (path == "/")
                return send(html(lab_page(), head, keep), after);
            if (path == "/lab") {
                Cursor cursor;
                cursor.source = Source::lab;
                return frames(std::move(cursor), head, keep, after);
            }
            const auto rig = query_value(query, "name");
            if (path == "/rig" && rig && view_.rig_known(*rig))
                return send(
                    html(rig_page(*rig, "/rig/frames?name=" + percent_encoded(*rig)), head, keep),
                    after);
            if (path == "/rig/frames" && rig)
                if (FrameRing *ring = view_.rig_ring(*rig)) {
                    Cursor cursor;
                    cursor.source = Source::rig;
                    cursor.rig = *rig;
                    cursor.ring = ring;
                    return frames(std::move(cursor), head, keep, after);
                }
        }
        send(plain(404, "Not Found", "no such page\n", keep), after);
    }

    static std::string html(const std::string &page, bool head, bool keep)
    {
        return answer_text(200, "OK", "text/html; charset=utf-8", page, head, keep,
                           "Content-Security-Policy: default-src 'self'; script-src "
                           "'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'\r\n"
                           "Cache-Control: no-cache\r\n");
    }

    void frames(Cursor cursor, bool head, bool keep, After after)
    {
        const auto &request = parser_->get();
        if (const auto refused = view_.stream_refused(!head))
            return send(plain(503, "Service Unavailable", *refused, keep), after);
        std::string text = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                           "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
        if (head)
            return send(text + "\r\n", after);
        streaming_ = true;
        state_ = State::streaming;
        chunked_ = request.version() >= 11;
        text += chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
        cursor_ = std::move(cursor);
        cursor_.resume = event_id(view_of(request["Last-Event-ID"]));
        send(std::move(text), After::pump);
    }

    // The stream's next events, or a look again in a moment.
    void pump()
    {
        std::string events = view_.take(cursor_);
        if (events.empty()) {
            tick_.expires_after(CLIENT_TICK);
            tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec && self->state_ == State::streaming)
                    self->pump();
            });
            return;
        }
        if (!chunked_)
            return send(std::move(events), cursor_.told_end ? After::ended : After::pump);
        std::string text = hex(events.size()) + "\r\n" + events + "\r\n";
        if (cursor_.told_end)
            text += "0\r\n\r\n";
        send(std::move(text), cursor_.told_end ? After::ended : After::pump);
    }

    void send(std::string text, After after)
    {
        out_ = std::move(text);
        written_ = 0;
        after_ = after;
        write_piece();
    }

    void write_piece()
    {
        const std::size_t n = std::min(WRITE_PIECE, out_.size() - written_);
        stream_.expires_after(SEND_TIME);
        stream_.async_write_some(net::buffer(out_.data() + written_, n),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->wrote(ec, n);
                                 });
    }

    void wrote(beast::error_code ec, std::size_t n)
    {
        if (state_ == State::closed)
            return;
        if (ec)
            return close();
        written_ += n;
        if (written_ < out_.size())
            return write_piece();
        std::string().swap(out_);
        switch (after_) {
        case After::read: return read_request();
        case After::pump: return pump();
        case After::ended: view_.told(told_); return linger();
        case After::linger: return linger();
        }
    }

    void linger()
    {
        state_ = State::lingering;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(LINGER_TIME);
        drain();
    }

    void drain()
    {
        stream_.async_read_some(net::buffer(scrap_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (ec || self->lingered_ >= LINGER_BYTES)
                                        return self->close();
                                    self->drain();
                                });
    }

    WebView::Impl &view_;
    beast::tcp_stream stream_;
    net::steady_timer tick_;
    const bool refused_;
    State state_ = State::waiting;
    beast::flat_buffer buffer_{HEADER_LIMIT + 1024};
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::string out_;
    std::size_t written_ = 0;
    After after_ = After::read;
    bool streaming_ = false; // counted in the view's streams
    bool told_ = false;      // out of the view's untold
    bool chunked_ = true;
    Cursor cursor_;
    std::array<char, 4096> scrap_{};
    std::size_t lingered_ = 0;
};

} // namespace

void WebView::Impl::listen(const WebAddress &address)
{
    const std::string where = url_host(address.host) + ":" + std::to_string(address.port);
    beast::error_code ec;
    tcp::resolver resolver(io);
    const auto found =
        resolver.resolve(address.host, std::to_string(address.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
        throw Failure("cannot serve the web view at " + where + ": the name " + address.host +
                      " does not resolve");
    for (const auto &entry : found) {
        ec = {};
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec)
            set_up_listen_socket(acceptor);
        if (!ec)
            acceptor.bind(entry.endpoint(), ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec)
            break;
        beast::error_code ignored;
        acceptor.close(ignored);
    }
    if (ec == boost::system::errc::address_in_use)
        throw Failure("cannot serve the web view at " + where + ": the port is taken");
    if (ec == boost::system::errc::address_not_available)
        throw Failure("cannot serve the web view at " + where +
                      ": the address is not this machine's");
    if (ec)
        throw Failure("cannot serve the web view at " + where + ": " + ec.message());
    port = acceptor.local_endpoint().port();
}

void WebView::Impl::accept()
{
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (!ec) {
            accepted(std::move(socket));
            return accept();
        }
        accept_retry.expires_after(ACCEPT_RETRY);
        accept_retry.async_wait([this](beast::error_code failed) {
            if (!failed)
                accept();
        });
    });
}

void WebView::Impl::accepted(tcp::socket socket)
{
    if (served >= MAX_CONNECTIONS) {
        const auto idle = std::find_if(connections.begin(), connections.end(),
                                       [](const auto &c) { return c->idle(); });
        if (idle != connections.end())
            std::shared_ptr<Connection>(*idle)->close();
    }
    const bool refused = served >= MAX_CONNECTIONS;
    if (refused && refusing >= REFUSING)
        return; // closed unanswered as `socket` goes
    ++(refused ? refusing : served);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), refused);
    connection->place = connections.insert(connections.end(), connection);
    connection->start();
}

void WebView::Impl::forget(std::list<std::shared_ptr<Connection>>::iterator place, bool refused)
{
    --(refused ? refusing : served);
    connections.erase(place);
}

void WebView::Impl::close_all()
{
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    const auto all = connections;
    for (const auto &c : all)
        c->close();
    io.stop();
}

WebView::WebView(const WebAddress &address, std::optional<LabSource> lab)
    : impl_(std::make_unique<Impl>())
{
    Impl &v = *impl_;
    v.lab = std::move(lab);
    v.host = address.host;
    v.listen(address);
    v.accept();
    // Its thread never takes a stop signal: Ctrl-C reaches the monitor's
    // main thread at once. Nothing it does waits on a client, so it always
    // comes back when asked to stop.
    v.thread = start_thread_without_stop_signals([&v] {
        for (;;) {
            try {
                v.io.run();
                return;
            } catch (const std::exception &) {
                // Out of memory in one connection's handler: the others go on.
            }
        }
    });
    const std::string url = "http://" + url_host(address.host) + ":" + std::to_string(v.port) + "/";
    std::cerr << "zorvane: " << (v.lab ? "lab page" : "live view") << " at " << url << '\n';
    if (!is_loopback(address.host))
        std::cerr << "zorvane: anyone who can reach " << url_host(address.host) << ":" << v.port
                  << " can watch the " << (v.lab ? "lab" : "device") << "\n";
}

WebView::~WebView() { end(); }

void WebView::frame(const FrameStamp &stamp, const FrameReader &frames)
{
    std::string line = frame_line(FrameFormat::json, stamp, frames);
    line.pop_back();      // its newline: the event's end is a blank line
    line.shrink_to_fit(); // held for seconds: not with the room it grew into
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->monitor_ring.add(stamp.number, now, std::move(line));
    impl_->monitor_ring.trim(static_cast<std::size_t>(-1));
    impl_->frames = stamp.number;
    impl_->last_frame = now;
}

void WebView::rig_frame(const std::string &rig, const FrameMessage &m)
{
    std::string line = frame_line(FrameFormat::json, m.stamp, m.values ? &*m.values : nullptr,
                                  m.table ? &*m.table : nullptr);
    line.pop_back();
    line.shrink_to_fit();
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    FrameRing &ring = impl_->rig_ring_locked(rig);
    ring.add_rig(m.stamp.number, now, std::move(line));
    ring.trim(impl_->rig_ring_bytes);
}

void WebView::notice(const std::string &text)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->notice = text;
}

void WebView::dropped(unsigned long long frames)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dropped = frames;
}

void WebView::end()
{
    Impl &v = *impl_;
    {
        std::unique_lock<std::mutex> lock(v.mutex);
        if (v.ended)
            return;
        v.ended = true;
        v.changed.notify_all();
        if (!v.changed.wait_for(lock, END_GRACE / 2, [&v] { return v.untold == 0; })) {
            v.hurry = true;
            v.changed.wait_for(lock, END_GRACE / 2, [&v] { return v.untold == 0; });
        }
    }
    net::post(v.io, [&v] { v.close_all(); });
    if (v.thread.joinable())
        v.thread.join();
}

} // namespace tool
