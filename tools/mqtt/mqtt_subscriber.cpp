/*
 * Receives messages from an MQTT 5 broker and passes them to the caller's function, on the thread
 * that calls connect() and run_for(). connect() makes the first connection and throws if it fails.
 * After that run_for() has to be called again and again, since the socket is served only inside
 * such calls, and it meets a lost link with growing delays instead of an exception. The library's
 * callbacks leave what they learn in fields such as failure_, refused_ and thrown_, which these
 * two methods turn into exceptions or retries.
 */
#include "mqtt/mqtt_subscriber.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <random>

#include "errors.hpp"
#include "stop_signals/stop_signals.hpp"

namespace tool {

namespace {

constexpr int KEEPALIVE_SECONDS = 10;
// How long the broker keeps the session (and the QoS 1 messages for it)
// while we are away: a broker restarted, a network that came back.
constexpr int SESSION_KEPT_SECONDS = 300;
constexpr auto FIRST_RETRY = std::chrono::milliseconds(250);
constexpr auto LONGEST_RETRY = std::chrono::milliseconds(8000);
constexpr int DRAIN_CALLS = 256;

// libmosquitto's global state, set up once for the process.
void library_once()
{
    // A static is initialised once even when threads race for it. The result is kept, so a failed
    // start makes each later call throw as well.
    static const int ready = [] { return mosquitto_lib_init(); }();
    if (ready != MOSQ_ERR_SUCCESS)
        throw Failure("cannot start the MQTT client library");
}

std::string error_text(int rc)
{
    // This code carries no detail of its own: the words come from errno as it stands at the time
    // of the call.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    if (rc == MOSQ_ERR_KEEPALIVE) // the library has no words for it
        return "no answer within " + std::to_string(KEEPALIVE_SECONDS) + " s";
    return mosquitto_strerror(rc);
}

std::string refusal_text(int reason)
{
    if (reason == MQTT_RC_BAD_USERNAME_OR_PASSWORD || reason == MQTT_RC_NOT_AUTHORIZED)
        return std::string("refused the login (") + mosquitto_reason_string(reason) +
               "): check the user in the URL and the password (ZORVANE_MQTT_PASSWORD or "
               "--mqtt-password-file)";
    return std::string("refused the connection: ") + mosquitto_reason_string(reason);
}

// Unique per process: two listen processes on one broker must not take over
// each other's session.
std::string client_id()
{
    // Two 32-bit draws make 16 hex digits, 31 characters with the prefix, so the buffer does not
    // cut the id short.
    std::random_device random;
    char id[40];
    std::snprintf(id, sizeof id, "zorvane-listen-%08x%08x", random(), random());
    return id;
}

} // namespace

// The library hands the subscriber back as `self`. These functions run inside its loop, on the
// thread that called connect(), run_for() or disconnect().
struct MqttCallbacks {
    static void connected(mosquitto *, void *self, int rc, int flags, const mosquitto_property *)
    {
        auto &s = *static_cast<MqttSubscriber *>(self);
        if (rc != 0) {
            // Before the first connection no notice is needed, because connect() throws with this
            // code. Later refusals are told in a notice, and run_for() tries again.
            s.refused_ = rc;
            if (s.ever_connected_)
                s.notice_ =
                    "the broker at " + s.where() + " " + refusal_text(rc) + "; trying again";
            return;
        }
        s.connected_ = true;
        // A working link clears the delay, so the next loss starts again from the shortest one.
        s.backoff_ = std::chrono::milliseconds(0);
        // Bit 0 of the flags is the broker's word that it still had our session.
        if (s.ever_connected_)
            s.notice_ = "connected to the broker at " + s.where() + " again" +
                        ((flags & 1) ? "" : " (a new session: messages sent meanwhile are lost)");
        s.ever_connected_ = true;
        // With the session kept, the broker still holds the subscriptions.
        if (!(flags & 1))
            s.subscribe();
    }

    static void disconnected(mosquitto *, void *self, int rc, const mosquitto_property *)
    {
        // An attempt that never got connected is left to connect() or run_for(), which see it in
        // the loop's return code.
        auto &s = *static_cast<MqttSubscriber *>(self);
        // rc is the reason of a broker's DISCONNECT (0x80 and up), or else
        // the library's own error: each has its own words.
        if (s.connected_)
            s.lost(rc == 0 ? "closed" : rc >= 0x80 ? mosquitto_reason_string(rc) : error_text(rc));
    }

    static void subscribed(mosquitto *, void *self, int, int count, const int *granted,
                           const mosquitto_property *)
    {
        // A granted value below 0x80 is the QoS given, and one from 0x80 up is a refusal. It is
        // stored, and connect() or the next run_for() throws it.
        auto &s = *static_cast<MqttSubscriber *>(self);
        for (int k = 0; k < count; ++k)
            if (granted[k] >= 0x80)
                s.failure_ = "the broker at " + s.where() + " refused the subscription to " +
                             (static_cast<std::size_t>(k) < s.sub_.filters.size()
                                  ? s.sub_.filters[static_cast<std::size_t>(k)]
                                  : std::string("the filter")) +
                             " (" + mosquitto_reason_string(granted[k]) + ")";
    }

    static void message(mosquitto *, void *self, const mosquitto_message *m,
                        const mosquitto_property *)
    {
        auto &s = *static_cast<MqttSubscriber *>(self);
        if (s.thrown_)
            return; // the run is ending
        // Nothing may be thrown through the library's C frames: kept, and
        // thrown again once its loop has returned.
        ++s.messages_;
        try {
            // The library frees the message when this callback returns, so the receiver must copy
            // what it wants to keep. An empty message has length 0, and its pointer may be null.
            s.on_message_(m->topic ? m->topic : "", static_cast<const char *>(m->payload),
                          m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0);
        } catch (...) {
            s.thrown_ = std::current_exception();
        }
    }
};

// A named file wins over the environment variable. A variable that is set but empty gives an empty
// password, which is not the same as none: the constructor then asks for a user name.
std::optional<std::string> mqtt_password(const std::string &password_file)
{
    if (password_file.empty()) {
        const char *env = std::getenv("ZORVANE_MQTT_PASSWORD");
        if (!env)
            return std::nullopt;
        return std::string(env);
    }
    return read_mqtt_password_file(password_file);
}

MqttSubscriber::MqttSubscriber(const MqttSubscription &subscription, OnMessage on_message)
    : sub_(subscription), on_message_(std::move(on_message))
{
    library_once();
    // The false asks for a session that outlives the connection. The id is drawn once per object,
    // so a reconnection finds the same session and the messages waiting in it.
    mosq_ = mosquitto_new(client_id().c_str(), false, this);
    if (!mosq_)
        throw Failure("cannot start an MQTT client: " + std::string(std::strerror(errno)));
    // The session expiry and the packet limit sent by connect() are MQTT 5 properties, so the
    // version is chosen before any connection.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, MqttCallbacks::connected);
    mosquitto_disconnect_v5_callback_set(mosq_, MqttCallbacks::disconnected);
    mosquitto_subscribe_v5_callback_set(mosq_, MqttCallbacks::subscribed);
    mosquitto_message_v5_callback_set(mosq_, MqttCallbacks::message);
    const auto &url = sub_.url;
    if (!url.user.empty() || sub_.password) {
        if (url.user.empty())
            throw UsageError("a password needs a user name in the URL (mqtt://USER@HOST/...)");
        const int rc = mosquitto_username_pw_set(mosq_, url.user.c_str(),
                                                 sub_.password ? sub_.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw Failure("cannot use the user name \"" + url.user + "\": " + error_text(rc));
    }
    if (url.tls) {
        const int rc = sub_.ca_file.empty()
                           ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                           : mosquitto_tls_set(mosq_, sub_.ca_file.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
        if (rc == MOSQ_ERR_NOT_SUPPORTED) // the Windows build's client library
            throw UsageError("this build of zorvane has no TLS; mqtts:// is not available");
        if (rc != MOSQ_ERR_SUCCESS)
            throw Failure("cannot use the CA certificate " + sub_.ca_file + ": " + error_text(rc));
    }
}

MqttSubscriber::~MqttSubscriber()
{
    if (mosq_)
        mosquitto_destroy(mosq_);
}

std::string MqttSubscriber::where() const
{
    const auto &url = sub_.url;
    const bool v6 = url.host.find(':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

// Returns true once the broker has accepted us and false if a stop came first; other endings
// throw. The library's connect call blocks until the socket is made, so the timeout covers only
// the broker's answer after it. Answers to the subscriptions may come later still, and run_for()
// throws a refusal then.
bool MqttSubscriber::connect(std::chrono::milliseconds timeout)
{
    mosquitto_property *props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, SESSION_KEPT_SECONDS);
    // The broker must discard a packet larger than this instead of sending it, so such a message
    // never reaches on_message_.
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                 static_cast<std::uint32_t>(sub_.max_packet));
    const int rc =
        mosquitto_connect_bind_v5(mosq_, sub_.url.host.c_str(), static_cast<int>(sub_.url.port),
                                  KEEPALIVE_SECONDS, nullptr, props);
    // Freed before the result is checked, so that a throw does not leak the list.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS)
        throw Failure("cannot reach the broker at " + where() + ": " + error_text(rc));
    const auto end = Clock::now() + timeout;
    // A stored failure keeps the loop going even when connected: connected() subscribes within the
    // same loop call, and a filter that could not be requested has to throw here instead of
    // returning true.
    while (!connected_ || !failure_.empty()) {
        if (!failure_.empty())
            throw Failure(failure_);
        if (refused_ >= 0)
            throw Failure("the broker at " + where() + " " + refusal_text(refused_));
        if (stop_requested())
            return false;
        if (Clock::now() >= end)
            throw Failure("the broker at " + where() + " did not answer within " +
                          std::to_string(timeout.count() / 1000) + " s");
        const int loop = mosquitto_loop(mosq_, 100, 1);
        if (thrown_)
            std::rethrow_exception(thrown_);
        if (loop == MOSQ_ERR_KEEPALIVE)
            throw Failure("the broker at " + where() +
                          " took the connection but did not answer "
                          "within " +
                          std::to_string(KEEPALIVE_SECONDS) + " s");
        // After a refusal the loop's own error is passed over, and the next pass throws with the
        // broker's reason instead.
        if (loop != MOSQ_ERR_SUCCESS && refused_ < 0)
            throw Failure(std::string("the broker at ") + where() + " " +
                          (sub_.url.tls && loop != MOSQ_ERR_CONN_LOST
                               ? "failed the TLS handshake: " + error_text(loop)
                               : "closed the connection: " + error_text(loop)));
    }
    return true;
}

// Runs inside the library's loop by way of connected(), so an error is stored and not thrown. QoS
// 1 means at least once: the same message may come twice.
void MqttSubscriber::subscribe()
{
    for (const auto &filter : sub_.filters) {
        const int rc = mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            failure_ = "cannot subscribe to " + filter + ": " + error_text(rc);
    }
}

// The delays run 250, 500, 1000, 2000, 4000 and then 8000 ms, where they stay until a connection
// succeeds. Only the loss of a working link writes a notice here, so a long outage does not repeat
// it at each try.
void MqttSubscriber::lost(const std::string &why)
{
    if (connected_)
        notice_ = "lost the broker at " + where() + " (" + why + "); reconnecting";
    connected_ = false;
    backoff_ = std::min(LONGEST_RETRY, backoff_.count() == 0 ? FIRST_RETRY : backoff_ * 2);
    retry_at_ = Clock::now() + backoff_;
    waiting_to_retry_ = true;
}

// While a retry is pending this sleeps instead of serving the socket, and returns after `ms` at
// the latest: with 600 ms to go and `ms` at 100, it takes several calls before the attempt is
// made.
void MqttSubscriber::run_for(int ms)
{
    if (!failure_.empty())
        throw Failure(failure_);
    if (waiting_to_retry_) {
        const auto now = Clock::now();
        if (now < retry_at_) {
            sleep_until(std::min(retry_at_, now + std::chrono::milliseconds(ms)));
            return;
        }
        waiting_to_retry_ = false;
        // Cleared so that an old refusal is not taken for the answer to this attempt. The call
        // below only starts the connection; connected() tells when it is up.
        refused_ = -1;
        const int rc = mosquitto_reconnect_async(mosq_);
        if (rc != MOSQ_ERR_SUCCESS)
            return lost(error_text(rc));
    }
    // The library reads one packet per call: while messages keep coming,
    // the next are taken at once, up to a slice's worth.
    int rc = MOSQ_ERR_SUCCESS;
    for (int k = 0; k < DRAIN_CALLS && rc == MOSQ_ERR_SUCCESS; ++k) {
        // The count moves only when message() takes something, so an unchanged one means that
        // nothing more is waiting. Only the first call may wait; the others just look.
        const auto before = messages_;
        rc = mosquitto_loop(mosq_, k == 0 ? ms : 0, 1);
        // thrown_ stays set, so message() passes nothing on after this.
        if (thrown_)
            std::rethrow_exception(thrown_);
        if (messages_ == before)
            break;
    }
    // disconnected() may have called lost() already inside the loop. waiting_to_retry_ is then
    // set, and the test keeps one loss from doubling the delay twice.
    if (rc != MOSQ_ERR_SUCCESS && !waiting_to_retry_)
        lost(error_text(rc));
    else if (refused_ >= 0 && !waiting_to_retry_)
        lost("refused");
}

std::string MqttSubscriber::take_notice()
{
    std::string notice;
    // The swap empties notice_, so a notice is returned once. One not yet taken is replaced by the
    // next.
    notice.swap(notice_);
    return notice;
}

void MqttSubscriber::disconnect()
{
    if (!connected_)
        return;
    mosquitto_property *props = nullptr;
    // An expiry of 0 overrides the 300 s asked for when connecting: the broker drops the session
    // at once and stores no messages for an id that will not return.
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
    mosquitto_disconnect_v5(mosq_, 0, props);
    mosquitto_property_free_all(&props);
    // Gives the library up to ten turns of 50 ms, half a second in all, to finish. disconnected()
    // clears connected_ through lost(), which ends the wait early.
    for (int k = 0; k < 10 && connected_; ++k)
        mosquitto_loop(mosq_, 50, 1);
    connected_ = false;
}

} // namespace tool
