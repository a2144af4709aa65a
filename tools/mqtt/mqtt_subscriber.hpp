// A subscriber to a broker, on the broker's own project's client library
// (libmosquitto), driven from the calling thread: run_for() waits for the
// network, hands each message over and reconnects, with a growing delay,
// when the broker goes away. The session is persistent (MQTT 5, a session
// expiry of SESSION_KEPT), so QoS 1 messages that arrive while the broker is
// out of reach wait there; it is ended when the subscriber disconnects. The
// broker is told the largest packet it may send (Maximum Packet Size), so
// it never sends a bigger one.
#ifndef ZORVANE_TOOLS_MQTT_SUBSCRIBER_HPP
#define ZORVANE_TOOLS_MQTT_SUBSCRIBER_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "mqtt/mqtt_url.hpp"

struct mosquitto;

namespace tool {

// The login's password: from the file when one is named (its first line),
// else from ZORVANE_MQTT_PASSWORD, else none. Throws Failure for a file that
// cannot be read.
std::optional<std::string> mqtt_password(const std::string &password_file);

struct MqttSubscription {
    MqttUrl url;
    std::optional<std::string> password;
    std::string ca_file;              // mqtts: the CA's certificate; empty: the system's
    std::vector<std::string> filters; // each subscribed at QoS 1
    std::size_t max_packet = 0;       // told to the broker
};

class MqttSubscriber {
public:
    using OnMessage =
        std::function<void(const std::string &topic, const char *data, std::size_t n)>;

    // Connects and subscribes, or throws Failure with the reason (the broker
    // cannot be reached, refuses the login, fails the TLS handshake or the
    // subscription); gives up after `timeout`, or at a stop request
    // (returning false).
    MqttSubscriber(const MqttSubscription &subscription, OnMessage on_message);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    bool connect(std::chrono::milliseconds timeout);

    // Serves the connection for up to `ms` (less when a message arrives).
    void run_for(int ms);

    // What happened to the connection since last asked ("connection to the
    // broker lost: ...; reconnecting", "connected again"), or empty.
    std::string take_notice();
    bool connected() const { return connected_; }

    // Ends the session at the broker, so nothing waits there for us.
    void disconnect();

    std::string where() const;

private:
    friend struct MqttCallbacks; // the library's callbacks, in the source
    void lost(const std::string &why);
    void subscribe();

    MqttSubscription sub_;
    OnMessage on_message_;
    mosquitto *mosq_ = nullptr;
    bool connected_ = false;
    bool ever_connected_ = false;
    int refused_ = -1; // the broker's reason code when it refused the connection
    std::string failure_;
    std::exception_ptr thrown_;
    unsigned long long messages_ =
        0; // handed over so far // by the message handler, inside the library's loop
    std::string notice_;
    std::chrono::milliseconds backoff_{0};
    Clock::time_point retry_at_{};
    bool waiting_to_retry_ = false;
};

} // namespace tool

#endif
