#include "outputs/mqtt_output.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "commands/options.hpp"
#include "errors.hpp"
#include "mqtt/mqtt_publisher.hpp"

namespace tool {

namespace {

constexpr unsigned KEEPALIVE_MIN = 5; // the client library's floor
constexpr unsigned KEEPALIVE_MAX = 3600;

std::string read_password(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        throw Failure("cannot read the password file " + path);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        throw Failure("the password file " + path + " is empty");
    return text;
}

MqttSettings settings_of(const MqttOptions &options)
{
    MqttSettings settings;
    settings.url = parse_mqtt_url("--mqtt", options.url, MqttTopicKind::prefix);
    settings.qos = options.qos;
    settings.keepalive = options.keepalive;
    if (!options.ca_file.empty() && !settings.url.tls)
        throw UsageError("--mqtt-ca needs an mqtts:// URL");
    settings.ca_file = options.ca_file;
    if (!options.password_file.empty()) {
        if (settings.url.user.empty())
            throw UsageError(
                "--mqtt-password-file needs a user in the URL: mqtt://USER@HOST/PREFIX");
        settings.password = read_password(options.password_file);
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
    MqttOutput(const MqttSettings &settings, const std::string &port, unsigned baud)
        : publisher_(settings, "\"port\":" + nlohmann::json(port).dump() +
                                   ",\"baud\":" + std::to_string(baud))
    {
    }

    void start() override { publisher_.start(); }

    void frame(const FrameStamp &stamp, const FrameReader &frames, Clock::time_point) override
    {
        std::string line = frame_line(FrameFormat::json, stamp, frames);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        publisher_.add(std::move(line));
    }

    void dropped_total(unsigned long long frames) override { publisher_.set_dropped(frames); }

    bool finish(Summary &summary) override
    {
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

void add_mqtt_options(CLI::App &command, MqttOptions &options)
{
    auto *mqtt = command
                     .add_option_function<std::string>(
                         "--mqtt",
                         [&options](const std::string &s) {
                             parse_mqtt_url("--mqtt", s, MqttTopicKind::prefix);
                             options.url = s;
                         },
                         "Publish every frame's JSON line to PREFIX/frames on an MQTT broker, "
                         "and the run's state, retained, to PREFIX/status (password: "
                         "--mqtt-password-file or ZORVANE_MQTT_PASSWORD)")
                     ->type_name("mqtt[s]://[USER@]HOST[:PORT]/PREFIX");
    command
        .add_option("--mqtt-ca", options.ca_file,
                    "For mqtts://: the CA certificate (PEM) that signed the broker's (default: "
                    "the system's)")
        ->type_name("FILE")
        ->needs(mqtt);
    command
        .add_option("--mqtt-password-file", options.password_file,
                    "The password for the URL's USER: the file's first line")
        ->type_name("FILE")
        ->needs(mqtt);
    command
        .add_option_function<std::string>(
            "--mqtt-qos",
            [&options](const std::string &s) {
                options.qos = static_cast<int>(parse_whole("--mqtt-qos", s, 0, 1));
            },
            "1: every frame until the broker acknowledges it; 0: sent once")
        ->type_name("0|1")
        ->default_str("1")
        ->needs(mqtt);
    command
        .add_option_function<std::string>(
            "--mqtt-keepalive",
            [&options](const std::string &s) {
                options.keepalive = static_cast<unsigned>(
                    parse_whole("--mqtt-keepalive", s, KEEPALIVE_MIN, KEEPALIVE_MAX));
            },
            "Seconds between signs of life: the broker publishes the status offline about 1.5 "
            "times this long after the host stops answering")
        ->type_name("S")
        ->default_str(std::to_string(MQTT_KEEPALIVE_DEFAULT))
        ->needs(mqtt);
}

std::unique_ptr<FrameOutput> make_mqtt_output(const MqttOptions &options, const std::string &port,
                                              unsigned baud)
{
    return std::make_unique<MqttOutput>(settings_of(options), port, baud);
}

} // namespace tool
