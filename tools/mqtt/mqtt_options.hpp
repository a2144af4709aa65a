// monitor --mqtt and the options beside it, as given on the command line
// (outputs/mqtt_output.hpp defines them and checks them together).
#ifndef ZORVANE_TOOLS_MQTT_OPTIONS_HPP
#define ZORVANE_TOOLS_MQTT_OPTIONS_HPP

#include <string>

namespace tool {

constexpr unsigned MQTT_KEEPALIVE_DEFAULT = 5; // seconds: offline shows within about 8 s

struct MqttOptions {
    std::string url; // --mqtt, checked when given; empty: no broker
    std::string ca_file;
    std::string password_file; // never the password itself: ps shows every command line
    int qos = 1;
    unsigned keepalive = MQTT_KEEPALIVE_DEFAULT;
};

} // namespace tool

#endif
