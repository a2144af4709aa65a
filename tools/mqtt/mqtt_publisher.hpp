// Frames to an MQTT broker, one message each, under PREFIX/frames, and the
// run's state, retained, under PREFIX/status (with a Last Will that reads
// offline, so a host that dies shows as such within the keepalive).
//
// The reading thread hands each message to a bounded queue and never waits.
// A thread of the publisher's own owns the connection: it sends from the
// queue in order, at most PUBLISH_WINDOW messages the broker has not yet
// acknowledged (the client library's own queue has no bound, so it is given
// no more than that), reconnects with backoff when the broker goes, and
// resends what was not acknowledged. What could not be published (the queue
// full, or never acknowledged when the run ends) is counted exactly.
#ifndef ZORVANE_TOOLS_MQTT_PUBLISHER_HPP
#define ZORVANE_TOOLS_MQTT_PUBLISHER_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "clock.hpp"
#include "mqtt/mqtt_options.hpp"
#include "mqtt/mqtt_url.hpp"

struct mosquitto;

namespace tool {

// Messages held for a broker that is slow or gone: 8 s at 2,000 frames/s.
constexpr std::size_t PUBLISH_QUEUE = 16384;
// Messages handed to the client library and not yet acknowledged.
constexpr unsigned PUBLISH_WINDOW = 256;
// At the end, a broker that takes nothing for this long is given up on.
constexpr auto PUBLISH_GRACE = std::chrono::seconds(2);

struct MqttSettings {
    MqttUrl url;
    std::string password; // empty: none
    std::string ca_file;  // mqtts://: the CA to trust; empty: the system's
    int qos = 1;
    unsigned keepalive = MQTT_KEEPALIVE_DEFAULT; // seconds
};

// The status message: {"state":STATE,FIELDS,"frames":...,"per_second":...,
// "dropped":...,"unpublished":...}, where FIELDS (the port, its rate) is
// given as JSON members by the caller.
std::string mqtt_status(const std::string &state, const std::string &fields,
                        unsigned long long frames, double per_second, unsigned long long dropped,
                        unsigned long long unpublished);

// How long to wait before the next connection attempt, after `failures`
// attempts in a row have failed: doubling from 100 ms, at most 2 s.
std::chrono::milliseconds reconnect_delay(unsigned failures);

class MqttPublisher {
public:
    // Main thread: connects and waits for the broker's answer. Throws
    // Failure (the broker cannot be reached, refuses the login, the TLS
    // handshake fails) or UsageError (TLS asked of a build without it).
    MqttPublisher(const MqttSettings &settings, std::string status_fields);
    ~MqttPublisher();

    MqttPublisher(const MqttPublisher &) = delete;
    MqttPublisher &operator=(const MqttPublisher &) = delete;

    // Reading thread, once: the publisher's thread takes the connection.
    void start();

    // Reading thread: one frame's message. Never waits; a message there is
    // no room for is counted as not published.
    void add(std::string payload);

    // Reading thread: frames the run's other outputs have dropped.
    void set_dropped(unsigned long long frames);

    // Main thread: no more messages come. Sends what is held (giving up on a
    // broker that takes nothing for PUBLISH_GRACE), publishes the "ended"
    // status, disconnects so that the Last Will is not sent, and ends the
    // thread. Returns the number of frames not published.
    unsigned long long finish();

    // Frames not published so far (the queue was full); final after finish().
    unsigned long long unpublished() const;

private:
    enum class Link { down, connecting, up };

    void run();
    void begin_attempt(Clock::time_point now);
    void link_failed(Clock::time_point now);
    void send_from_queue();
    void send_status(const char *state);
    void service(); // the library's socket work, or a short sleep while the link is down
    void connect(); // the client set up and connected, or Failure
    std::string failure_text(int rc) const;

    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    const MqttSettings settings_;
    const std::string status_fields_;
    const std::string frames_topic_, status_topic_;
    mosquitto *mosq_ = nullptr;

    // Shared with the reading thread and the main thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool closed_ = false, abandon_ = false;
    unsigned long long frames_ = 0, dropped_ = 0, queue_full_ = 0;
    unsigned long long lost_ = 0; // handed to the library, which could not send them
    unsigned inflight_ = 0;       // frames handed to the library, not yet acknowledged
    std::atomic<unsigned long long> unpublished_{0};

    // The publisher's thread only (the library's callbacks run on it).
    Link link_ = Link::down;
    int connack_ = -1; // the broker's answer to the latest attempt
    unsigned failures_ = 0;
    Clock::time_point next_attempt_{}, attempt_deadline_{};
    std::deque<int> status_mids_;         // status messages not yet acknowledged
    unsigned long long acknowledged_ = 0; // frames and status messages alike
    std::string last_error_;              // the library's latest error log line
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_status_{};
    unsigned long long frames_at_status_ = 0;

    std::thread thread_;
};

} // namespace tool

#endif
