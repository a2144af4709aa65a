#include "web/web_view.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "errors.hpp"
#include "formats/frames.hpp"
#include "web/listen_socket.hpp"
#include "stop_signals/stop_signals.hpp"
#include "web/web_page.hpp"

namespace tool {

namespace {

// Frames held for clients that fall behind or reconnect: 8 s at 2,000
// frames/s, a few megabytes.
constexpr std::size_t RING_FRAMES = 16384;
// A client new to the stream first gets the frames of the last 30 s the ring
// holds, so a page opened late starts with its window filled.
constexpr auto FIRST_WINDOW = std::chrono::seconds(30);
// Connections served at once, and of them event streams; past the first, a
// connection is answered 503 on a short-lived thread of its own (at most
// REFUSERS of them, further ones wait their turn).
constexpr std::size_t MAX_CONNECTIONS = 32;
constexpr int MAX_STREAMS = 24;
constexpr int REFUSERS = 8;
// Events a client takes from the ring at a time, written after the lock is let go.
constexpr std::size_t BATCH_FRAMES = 512;
// How often a client's thread looks for new frames: the reading thread
// wakes nobody, so it pays nothing per client.
constexpr auto CLIENT_TICK = std::chrono::milliseconds(20);
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(250);
// At the end, how long clients are given to read that the monitor has ended.
constexpr auto END_GRACE = std::chrono::seconds(2);

thread_local bool over_bound = false; // this connection is one too many

// httplib's own pool queues every connection past its threads without
// bound, where an eleventh stream would wait forever behind ten that never
// end. This one serves MAX_CONNECTIONS at once and refuses the rest.
class BoundedPool : public httplib::TaskQueue {
public:
    explicit BoundedPool(std::size_t n)
    {
        for (std::size_t k = 0; k < n; ++k)
            threads_.push_back(start_thread_without_stop_signals([this] { work(); }));
    }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (busy_ + jobs_.size() < threads_.size() || refusing_ >= REFUSERS) {
            jobs_.push_back(std::move(fn));
            wake_.notify_one();
            return;
        }
        ++refusing_;
        start_thread_without_stop_signals([this, fn = std::move(fn)] {
            over_bound = true;
            fn();
            std::lock_guard<std::mutex> done(mutex_);
            --refusing_;
            wake_.notify_all();
        }).detach();
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_)
            t.join();
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return refusing_ == 0; });
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    int refusing_ = 0;
    bool shutdown_ = false;
};

struct Held {
    unsigned long long number;
    Clock::time_point at;
    std::string line; // the JSON line, without its newline
};

// One client's place in the stream.
struct Cursor {
    unsigned long long next = 0; // the number of the next frame to send
    bool started = false;
    bool told_end = false;
    Clock::time_point status_due{};
};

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

std::string number_text(double x)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", x);
    return text;
}

} // namespace

struct WebView::Impl {
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listen_returned{false};
    std::string host;
    int port = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Held> ring;
    unsigned long long frames = 0;
    unsigned long long dropped = 0;
    std::string notice;
    bool ended = false;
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
        const std::string name = header.substr(0, header.size() - suffix.size());
        if (name == url_host(host))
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

    // Where a client starts: after the event it last saw, or with the last
    // FIRST_WINDOW of frames held.
    unsigned long long first_for(const std::string &last_event_id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!last_event_id.empty() &&
            last_event_id.find_first_not_of("0123456789") == std::string::npos &&
            last_event_id.size() < 20) {
            const unsigned long long seen = std::stoull(last_event_id);
            return std::min(seen, frames) + 1; // a number from an earlier run: from now on
        }
        const auto since = Clock::now() - FIRST_WINDOW;
        const auto first = std::find_if(ring.begin(), ring.end(),
                                        [since](const Held &h) { return h.at >= since; });
        return first == ring.end() ? frames + 1 : first->number;
    }

    // What a client is sent next: empty when there is nothing yet.
    std::string take(Cursor &cursor)
    {
        std::string out;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        if (!cursor.started) {
            cursor.started = true;
            out += "retry: 1000\n\n";
        }
        if (!ring.empty() && cursor.next < ring.front().number) {
            out += "event: lost\ndata: {\"frames\":" +
                   std::to_string(ring.front().number - cursor.next) + "}\n\n";
            cursor.next = ring.front().number;
        }
        if (!ring.empty() && cursor.next <= frames) {
            auto at = ring.begin() + static_cast<std::ptrdiff_t>(cursor.next - ring.front().number);
            for (std::size_t k = 0; k < BATCH_FRAMES && at != ring.end(); ++k, ++at) {
                out += "id: " + std::to_string(at->number) + "\ndata: ";
                out += at->line;
                out += "\n\n";
                cursor.next = at->number + 1;
            }
        }
        if (now >= cursor.status_due) {
            cursor.status_due = now + STATUS_INTERVAL;
            out += "event: status\ndata: " + status_json(now) + "\n\n";
        }
        if (ended && cursor.next > frames && !cursor.told_end) {
            cursor.told_end = true;
            out += "event: end\ndata: " + end_json() + "\n\n";
        }
        return out;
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

    void serve_frames(const httplib::Request &request, httplib::Response &response)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (streams >= MAX_STREAMS || ended) {
                response.status = 503;
                response.set_content(ended ? "the monitor has ended\n" : "too many clients\n",
                                     "text/plain");
                return;
            }
            ++streams;
            ++untold;
        }
        struct Stream {
            Cursor cursor;
            bool counted = false; // out of `untold`
        };
        auto stream = std::make_shared<Stream>();
        stream->cursor.next = first_for(request.get_header_value("Last-Event-ID"));
        response.set_header("Cache-Control", "no-cache");
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink &sink) {
                std::string out = take(stream->cursor);
                if (out.empty()) {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait_for(lock, CLIENT_TICK);
                    return true;
                }
                if (!sink.write(out.data(), out.size()))
                    return false;
                if (stream->cursor.told_end) {
                    told(stream->counted);
                    sink.done();
                }
                return true;
            },
            [this, stream](bool) {
                told(stream->counted);
                std::lock_guard<std::mutex> lock(mutex);
                --streams;
            });
    }

    void routes()
    {
        server.new_task_queue = [] { return new BoundedPool(MAX_CONNECTIONS); };
        server.set_socket_options(set_up_listen_socket);
        server.set_keep_alive_timeout(1);
        server.set_read_timeout(5);
        server.set_write_timeout(5);
        server.set_payload_max_length(4096);
        server.set_pre_routing_handler(
            [this](const httplib::Request &request, httplib::Response &response) {
                response.set_header("X-Content-Type-Options", "nosniff");
                if (over_bound) {
                    response.status = 503;
                    response.set_header("Connection", "close");
                    response.set_content("too many connections\n", "text/plain");
                } else if (request.method != "GET" && request.method != "HEAD") {
                    response.status = 405;
                    response.set_header("Allow", "GET, HEAD");
                    response.set_content("only GET and HEAD\n", "text/plain");
                } else if (!host_allowed(request.get_header_value("Host"))) {
                    response.status = 403; // another site's page, reaching here through its DNS
                    response.set_content("wrong Host\n", "text/plain");
                } else {
                    return httplib::Server::HandlerResponse::Unhandled;
                }
                return httplib::Server::HandlerResponse::Handled;
            });
        server.Get("/", [](const httplib::Request &, httplib::Response &response) {
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                                "style-src 'self' 'unsafe-inline'");
            response.set_header("Cache-Control", "no-cache");
            response.set_content(live_page(), "text/html; charset=utf-8");
        });
        server.Get("/dygraph.js", [](const httplib::Request &, httplib::Response &response) {
            response.set_content(std::string(dygraph_js()), "text/javascript");
        });
        server.Get("/dygraph.css", [](const httplib::Request &, httplib::Response &response) {
            response.set_content(std::string(dygraph_css()), "text/css");
        });
        server.Get("/frames", [this](const httplib::Request &request, httplib::Response &response) {
            serve_frames(request, response);
        });
    }
};

WebView::WebView(const WebAddress &address) : impl_(std::make_unique<Impl>())
{
    Impl &v = *impl_;
    v.host = address.host;
    v.routes();
    const std::string where = url_host(address.host) + ":" + std::to_string(address.port);
    v.port = address.port == 0
                 ? v.server.bind_to_any_port(address.host)
                 : (v.server.bind_to_port(address.host, static_cast<int>(address.port))
                        ? static_cast<int>(address.port)
                        : -1);
    if (v.port <= 0)
        throw Failure("cannot serve the web view at " + where +
                      ": the port is taken, or the address is not this machine's");
    // Its threads, and the connections' threads it starts, never take a stop
    // signal: Ctrl-C reaches the monitor's main thread at once.
    v.listener = start_thread_without_stop_signals([&v] {
        v.server.listen_after_bind();
        v.listen_returned = true;
    });
    // The server's stop() only stops a server already listening: wait until
    // it is, so an end that comes at once (a serial port that does not open)
    // cannot be missed and leave end() waiting on the listener for ever.
    while (!v.server.is_running() && !v.listen_returned)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://" + url_host(address.host) + ":" + std::to_string(v.port) + "/";
    std::cerr << "zorvane: live view at " << url << '\n';
    if (!is_loopback(address.host))
        std::cerr << "zorvane: anyone who can reach " << url_host(address.host) << ":" << v.port
                  << " can watch the device\n";
}

WebView::~WebView() { end(); }

void WebView::frame(const FrameStamp &stamp, const FrameReader &frames)
{
    std::string line = frame_line(FrameFormat::json, stamp, frames);
    line.pop_back(); // its newline: the event's end is a blank line
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->ring.size() >= RING_FRAMES)
        impl_->ring.pop_front();
    impl_->ring.push_back(Held{stamp.number, now, std::move(line)});
    impl_->frames = stamp.number;
    impl_->last_frame = now;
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
        v.changed.wait_for(lock, END_GRACE, [&v] { return v.untold == 0; });
    }
    v.server.stop();
    if (v.listener.joinable())
        v.listener.join();
}

} // namespace tool
