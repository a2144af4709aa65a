/*
 * Checks the MQTT options, then passes each decoded frame as JSON to an MqttPublisher. The
 * settings are complete before the publisher is constructed, so options that do not fit together
 * throw first. While the run lasts, the reading thread adds lines and passes on the total of
 * dropped frames; finish() then asks the publisher what was left unpublished.
 */
#include "outputs/mqtt_output.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "mqtt/mqtt_publisher.hpp"

namespace tool {

namespace {

MqttSettings settings_of(const MqttOptions &options)
{
    MqttSettings settings;
    settings.url = parse_mqtt_url("--mqtt", options.url, MqttTopicKind::prefix);
    settings.qos = options.qos;
    settings.keepalive = options.keepalive;
    if (!options.ca_file.empty() && !settings.url.tls)
        throw UsageError("--mqtt-ca needs an mqtts:// URL");
    settings.ca_file = options.ca_file;
    // The file wins over the environment variable. A file without a user in the URL is an error,
    // while the variable is then ignored, as it may be set for other runs.
    if (!options.password_file.empty()) {
        if (settings.url.user.empty())
            throw UsageError(
                "--mqtt-password-file needs a user in the URL: mqtt://USER@HOST/PREFIX");
        settings.password = read_mqtt_password_file(options.password_file);
    } else if (const char *password = std::getenv(MQTT_PASSWORD_VARIABLE);
               password && *password && !settings.url.user.empty()) {
        settings.password = password;
    }
    return settings;
}

std::string frames_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

class MqttOutput : public FrameOutput {
public:
    // The second argument is a run of JSON members without braces, such as
    // "port":"/dev/ttyUSB0","baud":115200; dump() adds the quotes and escapes the port's name.
    MqttOutput(const MqttSettings &settings, const std::string &port, unsigned baud)
        : publisher_(settings, "\"port\":" + nlohmann::json(port).dump() +
                                   ",\"baud\":" + std::to_string(baud))
    {
    }

    void start() override { publisher_.start(); }

    void frame(const FrameStamp &stamp, const FrameReader &frames, Clock::time_point) override
    {
        std::string line = frame_line(FrameFormat::json, stamp, frames);
        // The newline ends a line of text output; the message is the JSON alone.
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        publisher_.add(std::move(line));
    }

    void dropped_total(unsigned long long frames) override { publisher_.set_dropped(frames); }

    bool finish(Summary &summary) override
    {
        // This class does not override dropped(), so frames left unpublished fail the run only
        // through the summary: a count of 1 gives "1 frame not published" and sets failed.
        const unsigned long long unpublished = publisher_.finish();
        if (unpublished > 0) {
            summary.warnings.push_back(frames_text(unpublished) + " not published");
            summary.failed = true;
        }
        return true;
    }

private:
    MqttPublisher publisher_;
};

} // namespace

std::unique_ptr<FrameOutput> make_mqtt_output(const MqttOptions &options, const std::string &port,
                                              unsigned baud)
{
    return std::make_unique<MqttOutput>(settings_of(options), port, baud);
}

} // namespace tool
