/*
 * Connects to an MQTT broker on the constructing thread, then hands the connection to one
 * background thread that publishes queued payloads and a regular status until it is told to end.
 * The constructor returns only with the link up, and start() must come before finish(), or nothing
 * sends the queue. add() fills the queue, run() moves payloads to the library within a window, and
 * the library's callbacks, called from inside its own functions, report acknowledgements and link
 * changes. The queue and its counters are shared under mutex_; the link's state has no lock
 * because one thread at a time uses it.
 */
#include "mqtt/mqtt_publisher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <mosquitto.h>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr auto CONNECT_WAIT = std::chrono::seconds(5); // for the broker's answer
constexpr auto STATUS_INTERVAL = std::chrono::seconds(1);
// How long the thread sleeps in the library's wait for the socket: new
// frames in the queue are sent at the latest this much later.
constexpr int SERVICE_MILLIS = 10;
constexpr auto FIRST_RETRY = std::chrono::milliseconds(100);
constexpr auto LAST_RETRY = std::chrono::milliseconds(2000);
const char *const OFFLINE = "{\"state\":\"offline\"}";

void init_library()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// An IPv6 host is put in brackets so that its own colons are not read as the one before the port:
// ::1 and 1883 give [::1]:1883.
std::string where(const MqttUrl &url)
{
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

// What follows the last ':' of an OpenSSL error line ("... ::certificate
// verify failed"): the words a user can act on.
std::string last_words(const std::string &line)
{
    const std::size_t colon = line.rfind(':');
    return colon == std::string::npos ? line : line.substr(colon + 1);
}

} // namespace

// Both strings go in as they are, without escaping, and a comma follows the fields, so they must
// already be valid JSON members and not empty. The rate keeps one decimal: 12.34 is written as
// 12.3.
std::string mqtt_status(const std::string &state, const std::string &fields,
                        unsigned long long frames, double per_second, unsigned long long dropped,
                        unsigned long long unpublished)
{
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", per_second);
    return "{\"state\":\"" + state + "\"," + fields + ",\"frames\":" + std::to_string(frames) +
           ",\"per_second\":" + rate + ",\"dropped\":" + std::to_string(dropped) +
           ",\"unpublished\":" + std::to_string(unpublished) + "}";
}

// One, two and three failures give 100, 200 and 400 ms; the fifth gives 1600, and the sixth
// reaches 3200 and is cut to 2000. The loop stops doubling once past the limit, so a long outage
// cannot overflow the delay.
std::chrono::milliseconds reconnect_delay(unsigned failures)
{
    auto delay = FIRST_RETRY;
    for (unsigned i = 1; i < failures && delay < LAST_RETRY; ++i)
        delay *= 2;
    return std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(LAST_RETRY));
}

MqttPublisher::MqttPublisher(const MqttSettings &settings, std::string status_fields)
    : settings_(settings), status_fields_(std::move(status_fields)),
      frames_topic_(settings.url.topic + "/frames"), status_topic_(settings.url.topic + "/status")
{
    init_library();
    // With a null id the library makes one up, which it accepts only together with a clean session
    // (the true here). The last argument comes back as `self` in each callback.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_)
        throw Failure("cannot start an MQTT client: out of memory");
    // A constructor that throws runs no destructor: the client goes here.
    try {
        connect();
    } catch (...) {
        mosquitto_destroy(mosq_);
        throw;
    }
}

// The Will, the login and TLS are set before the connection starts, because the first packet to
// the broker carries the Will and the login. The loop at the end then drives the library by hand,
// as there is no other thread yet, until on_connect() marks the link up or something throws.
void MqttPublisher::connect()
{
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_log_callback_set(mosq_, on_log);
    // The window bounds what is in flight; the library sends all of it.
    mosquitto_max_inflight_messages_set(mosq_, PUBLISH_WINDOW + 16);
    const std::string offline = OFFLINE;
    mosquitto_will_set(mosq_, status_topic_.c_str(), static_cast<int>(offline.size()),
                       offline.data(), 1, true);
    if (!settings_.url.user.empty())
        mosquitto_username_pw_set(mosq_, settings_.url.user.c_str(),
                                  settings_.password.empty() ? nullptr
                                                             : settings_.password.c_str());
    if (settings_.url.tls) {
        const int rc = settings_.ca_file.empty()
                           ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                           : mosquitto_tls_set(mosq_, settings_.ca_file.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
        if (rc == MOSQ_ERR_NOT_SUPPORTED)
            throw UsageError("--mqtt: this build of zorvane has no TLS; mqtts:// is not available");
        if (rc != MOSQ_ERR_SUCCESS)
            throw Failure("cannot read the CA certificate " + settings_.ca_file);
    }

    const int rc = mosquitto_connect_async(mosq_, settings_.url.host.c_str(),
                                           static_cast<int>(settings_.url.port),
                                           static_cast<int>(settings_.keepalive));
    if (rc != MOSQ_ERR_SUCCESS)
        throw Failure(failure_text(rc));
    link_ = Link::connecting;
    const auto deadline = Clock::now() + CONNECT_WAIT;
    // Each pass looks at what the last loop call left behind, a refusal's code before the bare
    // error the same call may have returned, since the code says more. A loop call waits up to 100
    // ms, which is about how late a stop is noticed.
    int loop_rc = MOSQ_ERR_SUCCESS;
    while (link_ != Link::up) {
        // A stop while the broker keeps us waiting ends the wait, not the
        // CONNECT_WAIT after it.
        if (stop_requested())
            throw Failure("stopped before the MQTT broker at " + where(settings_.url) +
                          " answered");
        if (connack_ > 0)
            throw Failure("the MQTT broker at " + where(settings_.url) +
                          " refused the connection: " + mosquitto_connack_string(connack_));
        // The library gives up after a keepalive with no answer, CONNECT_WAIT
        // at the most: both are a broker that takes the connection and says
        // nothing (stopped, or not a broker).
        if (Clock::now() >= deadline || loop_rc == MOSQ_ERR_KEEPALIVE)
            throw Failure("the MQTT broker at " + where(settings_.url) + " did not answer within " +
                          std::to_string(CONNECT_WAIT.count()) + " s");
        // The connection was started without waiting for it, so a pending one is no error here;
        // the deadline bounds it.
        if (loop_rc != MOSQ_ERR_SUCCESS && loop_rc != MOSQ_ERR_CONN_PENDING)
            throw Failure(failure_text(loop_rc));
        loop_rc = mosquitto_loop(mosq_, 100, 1);
    }
}

MqttPublisher::~MqttPublisher()
{
    // The thread is still joinable only if finish() was not called. abandon_ takes run() out of
    // its loop without draining the queue, and the join must come before the client is destroyed,
    // because the thread uses it until it returns.
    if (thread_.joinable()) { // an error ended the run: leave at once
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = abandon_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // This is for a publisher whose thread was never started: run() does not return with the link
    // up.
    if (link_ == Link::up)
        mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
}

std::string MqttPublisher::failure_text(int rc) const
{
    // Read before anything else, because the string work and library calls below may change errno.
    const int error = errno;
    // With TLS on, a logged error line is preferred to the return code's own text: one that ends
    // in ":certificate verify failed" gives "TLS failed: certificate verify failed".
    std::string why;
    if (rc == MOSQ_ERR_ERRNO)
        why = std::system_category().message(error);
    else if (rc == MOSQ_ERR_EAI)
        why = "the host name cannot be resolved";
    else if (rc == MOSQ_ERR_TLS || (settings_.url.tls && !last_error_.empty()))
        why = "TLS failed" + (last_error_.empty() ? "" : ": " + last_words(last_error_));
    else
        why = mosquitto_strerror(rc);
    return "cannot connect to the MQTT broker at " + where(settings_.url) + ": " + why;
}

void MqttPublisher::start()
{
    // The average rate in the final status is measured from here, so the time spent connecting
    // does not lower it.
    started_ = Clock::now();
    thread_ = start_thread_without_stop_signals([this] { run(); });
}

void MqttPublisher::add(std::string payload)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before the room is checked, so the frames in a status are those offered, and the
        // unpublished ones are a part of them. When the queue is full the newest payload is
        // refused and those already waiting keep their order.
        ++frames_;
        if (queue_.size() >= PUBLISH_QUEUE) {
            ++queue_full_;
            return;
        }
        queue_.push_back(std::move(payload));
    }
    wake_.notify_one();
}

void MqttPublisher::set_dropped(unsigned long long frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = frames;
}

unsigned long long MqttPublisher::unpublished() const { return unpublished_.load(); }

// A second call finds no thread to join and returns the same count. closed_ is changed under the
// mutex so that a thread about to sleep in service() cannot miss the wake-up.
unsigned long long MqttPublisher::finish()
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    return unpublished_.load();
}

// Each pass reads the flags, moves the link along (a retry that is due, an attempt that took too
// long), sends what the window allows, checks whether a close is complete and then gives the
// library its turn in service().
void MqttPublisher::run()
{
    auto next_status = Clock::now();
    std::optional<Clock::time_point> closing_since;
    unsigned long long acknowledged_then = 0;
    bool drained = false;
    for (;;) {
        const auto now = Clock::now();
        bool closed, abandon;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed = closed_;
            abandon = abandon_;
            // Only losses that are already certain count here. Frames queued or in flight may
            // still get through, so they join the figure after the loop.
            unpublished_ = queue_full_ + lost_;
        }
        if (abandon)
            break;
        if (link_ == Link::down && now >= next_attempt_)
            begin_attempt(now);
        else if (link_ == Link::connecting && now >= attempt_deadline_)
            link_failed(now);
        if (link_ == Link::up) {
            send_from_queue();
            if (now >= next_status) {
                send_status("live");
                next_status = now + STATUS_INTERVAL;
            }
        }
        // Closing is complete when the queue is empty and nothing is in flight. Until then any
        // acknowledgement starts the grace period again: with one every 1.5 s the drain goes on
        // however long the queue is, and after 2 s without one it ends with the rest unpublished.
        if (closed) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                drained = queue_.empty() && inflight_ == 0;
            }
            if (drained)
                break;
            // Given up on only when the broker has taken nothing for a while.
            if (!closing_since || acknowledged_ != acknowledged_then) {
                closing_since = now;
                acknowledged_then = acknowledged_;
                if (link_ == Link::down)
                    next_attempt_ = now; // one more try at once
            } else if (now - *closing_since >= PUBLISH_GRACE) {
                break;
            }
        }
        service();
    }

    unsigned long long frames, dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // 4 refused by a full queue, 1 lost, 10 still queued and 3 in flight make 18. A frame in
        // flight may have reached the broker, but without its acknowledgement it counts as
        // unpublished.
        unpublished_ = queue_full_ + lost_ + queue_.size() + inflight_;
        frames = frames_;
        dropped = dropped_;
    }
    if (link_ != Link::up)
        return;
    // The final status gives the average over the whole run, while a live one gives the rate since
    // the status before it: 9,000 frames in 60 s make 150.0 here.
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const std::string ended = mqtt_status("ended", status_fields_, frames,
                                          seconds > 0 ? static_cast<double>(frames) / seconds : 0,
                                          dropped, unpublished_.load());
    int mid = 0;
    mosquitto_publish(mosq_, &mid, status_topic_.c_str(), static_cast<int>(ended.size()),
                      ended.data(), 1, true);
    status_mids_.push_back(mid);
    // Its acknowledgement is waited for only from a broker that is taking
    // messages; a paused one reads it, and the disconnect, when it wakes.
    const auto deadline = Clock::now() + PUBLISH_GRACE;
    while (drained && link_ == Link::up && !status_mids_.empty() && Clock::now() < deadline)
        service();
    mosquitto_disconnect(mosq_); // a clean end: the broker drops the Will
    // Tells the destructor that there is nothing left to disconnect.
    link_ = Link::down;
}

void MqttPublisher::begin_attempt(Clock::time_point now)
{
    // These frames will get no acknowledgement, and left in inflight_ they would take up the
    // window for good. At QoS 1 the count stands, because the library sends those messages again.
    if (settings_.qos == 0) { // the library dropped what it had not written
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ += inflight_;
        inflight_ = 0;
    }
    // Cleared before the attempt, so that service() does not take the answer to an earlier one for
    // the answer to this one.
    connack_ = -1;
    if (mosquitto_reconnect_async(mosq_) != MOSQ_ERR_SUCCESS) {
        link_failed(now);
        return;
    }
    link_ = Link::connecting;
    attempt_deadline_ = now + CONNECT_WAIT;
}

// Serves a failed attempt and the loss of a working link alike: run() tries again when
// next_attempt_ has come.
void MqttPublisher::link_failed(Clock::time_point now)
{
    link_ = Link::down;
    ++failures_;
    next_attempt_ = now + reconnect_delay(failures_);
}

// Fills the window from the front of the queue. At QoS 1 with 250 frames in flight it hands over 6
// at the most, and the acknowledgements read in service() make room for the next pass.
void MqttPublisher::send_from_queue()
{
    for (;;) {
        std::string message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() || inflight_ >= PUBLISH_WINDOW)
                return;
            message = std::move(queue_.front());
            queue_.pop_front();
            // Counted before the call: at QoS 0 the library may report the
            // message sent before it returns.
            ++inflight_;
        }
        // Called without the lock: on_publish() takes the same mutex and may run inside this call,
        // which would then deadlock. It also keeps add() from waiting on the library.
        const int rc = mosquitto_publish(mosq_, nullptr, frames_topic_.c_str(),
                                         static_cast<int>(message.size()), message.data(),
                                         settings_.qos, false);
        // At QoS 1 the library keeps the message (and resends it after a
        // reconnect) unless it could not take it at all.
        const bool kept = rc == MOSQ_ERR_SUCCESS ||
                          (settings_.qos == 1 && rc != MOSQ_ERR_NOMEM && rc != MOSQ_ERR_INVAL &&
                           rc != MOSQ_ERR_PAYLOAD_SIZE && rc != MOSQ_ERR_OVERSIZE_PACKET);
        // No acknowledgement will come for this one, so it leaves the window and becomes a loss,
        // and is not counted in both.
        if (!kept) {
            std::lock_guard<std::mutex> lock(mutex_);
            --inflight_;
            ++lost_;
        }
        if (rc != MOSQ_ERR_SUCCESS)
            return; // the link is failing: the library's loop says how
    }
}

void MqttPublisher::send_status(const char *state)
{
    unsigned long long frames, dropped, unpublished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames = frames_;
        dropped = dropped_;
        unpublished = queue_full_ + lost_;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    // The first status has no earlier one to measure from and gives 0. After that, 30 new frames
    // in 1.5 s give 20.0.
    const double rate = last_status_ != Clock::time_point{} && seconds > 0
                            ? static_cast<double>(frames - frames_at_status_) / seconds
                            : 0;
    last_status_ = now;
    frames_at_status_ = frames;
    const std::string text = mqtt_status(state, status_fields_, frames, rate, dropped, unpublished);
    // The id is kept so that on_publish() can tell this acknowledgement from a frame's. At QoS 1
    // the answer has to be read from the socket by a later loop call, so the id is stored in time.
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, status_topic_.c_str(), static_cast<int>(text.size()),
                          text.data(), 1, true) == MOSQ_ERR_SUCCESS)
        status_mids_.push_back(mid);
}

void MqttPublisher::service()
{
    if (link_ == Link::down) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(SERVICE_MILLIS), [this] { return closed_; });
        return;
    }
    const int rc = mosquitto_loop(mosq_, SERVICE_MILLIS, 1);
    if (link_ == Link::connecting && connack_ == 0) {
        link_ = Link::up;
        failures_ = 0;
    }
    // A connection still pending is not a failure; run() limits that wait with attempt_deadline_.
    if ((rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) || connack_ > 0)
        link_failed(Clock::now());
}

// The code is kept whatever it is: connect() puts a refusal into words, and service() takes a code
// above 0 as a failed attempt.
void MqttPublisher::on_connect(mosquitto *, void *self, int rc)
{
    static_cast<MqttPublisher *>(self)->connack_ = rc;
    if (rc == 0)
        static_cast<MqttPublisher *>(self)->link_ = Link::up;
}

void MqttPublisher::on_disconnect(mosquitto *, void *self, int)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->link_ != Link::down)
        p->link_failed(Clock::now());
}

// Frames are published without asking for their id, so an id that is not in status_mids_ belongs
// to a frame. Both kinds raise acknowledged_, which is what run() watches for signs of life while
// closing. At QoS 0 the library reports a message here once it is written, with no word from the
// broker.
void MqttPublisher::on_publish(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttPublisher *>(self);
    ++p->acknowledged_;
    auto status = std::find(p->status_mids_.begin(), p->status_mids_.end(), mid);
    if (status != p->status_mids_.end()) {
        p->status_mids_.erase(status);
        return;
    }
    std::lock_guard<std::mutex> lock(p->mutex_);
    // The count is unsigned: a report that came after begin_attempt() had set it to 0 would wrap
    // it to a huge number and close the window.
    if (p->inflight_ > 0)
        --p->inflight_;
}

void MqttPublisher::on_log(mosquitto *, void *self, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->last_error_ = text;
}

} // namespace tool
