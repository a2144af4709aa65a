// Where an MQTT client connects, and under which topics: the URL forms
// mqtt://[USER@]HOST[:PORT]/TOPIC and mqtts://... (TLS). The password is
// never part of the URL (a command line is visible to every user through
// ps), so a URL that carries one is refused with the places it may come from.
#ifndef ZORVANE_TOOLS_MQTT_URL_HPP
#define ZORVANE_TOOLS_MQTT_URL_HPP

#include <string>

namespace tool {

constexpr unsigned MQTT_PORT = 1883;
constexpr unsigned MQTTS_PORT = 8883;
// The protocol's bound on a topic's length, in bytes of UTF-8.
constexpr std::size_t MQTT_TOPIC_MAX = 65535;

struct MqttUrl {
    bool tls = false;
    std::string user; // empty: no login
    std::string host; // a name, an IPv4 address or an IPv6 address (without brackets)
    unsigned port = MQTT_PORT;
    std::string topic; // after the first '/' following the host: a prefix or a filter
};

// What the topic part may hold: a prefix that topics are built under (no
// wildcards), or a filter that subscribes to many prefixes ('+' and '#' as
// whole levels, '#' last).
enum class MqttTopicKind { prefix, filter };

// Throws UsageError naming `option` and the form it accepts.
MqttUrl parse_mqtt_url(const std::string &option, const std::string &text, MqttTopicKind kind);

// The first line of a password file, without its line ending. Read a byte
// at a time up to the protocol's bound, so that a "file" with no end (a
// device, a log) is refused rather than read whole; an empty line, a folder
// or a file that cannot be read is refused too (throws Failure).
std::string read_mqtt_password_file(const std::string &path);

} // namespace tool

#endif
