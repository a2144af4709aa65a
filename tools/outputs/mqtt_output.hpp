// monitor --mqtt URL: every frame to an MQTT broker, as its --json line, and
// the run's state, retained, beside it (mqtt/mqtt_publisher.hpp holds the
// topics, the queue and the reconnecting).
#ifndef ZORVANE_TOOLS_MQTT_OUTPUT_HPP
#define ZORVANE_TOOLS_MQTT_OUTPUT_HPP

#include <memory>
#include <optional>
#include <string>

#include "mqtt/mqtt_options.hpp"
#include "outputs/frame_output.hpp"

namespace tool {

// The password comes from --mqtt-password-file or from this variable.
constexpr const char *MQTT_PASSWORD_VARIABLE = "ZORVANE_MQTT_PASSWORD";

// Connects (before the port is opened): throws UsageError for options that
// do not go together, Failure when the broker cannot be used.
std::unique_ptr<FrameOutput> make_mqtt_output(const MqttOptions &options, const std::string &port,
                                              unsigned baud);

} // namespace tool

#endif
