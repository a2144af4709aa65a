// zorvane monitor: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"
#include "mqtt/mqtt_url.hpp"

namespace tool {

namespace {

constexpr unsigned KEEPALIVE_MIN = 5; // the MQTT client library's floor
// Both ends are accepted: --mqtt-keepalive takes 5 and 3600, while 4 and 3601 are usage errors.
constexpr unsigned KEEPALIVE_MAX = 3600;

// --mqtt and the options that only go with it.
void add_mqtt(CLI::App &command, MqttOptions &options)
{
    // The pointer is kept for the needs(mqtt) calls below: each of the other four options fails
    // the parse when --mqtt is not given with it.
    auto *mqtt = command
                     .add_option_function<std::string>(
                         "--mqtt",
                         [&options](const std::string &s) {
                             // Called for its check alone. The result is dropped and the text as
                             // typed is stored, so a URL it throws on never reaches options.url.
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
                // The range check comes before the cast, so the int can only be 0 or 1.
                options.qos = static_cast<int>(parse_whole("--mqtt-qos", s, 0, 1));
            },
            "1: every frame until the broker acknowledges it; 0: sent once")
        ->type_name("0|1")
        ->default_str("1")
        ->needs(mqtt);
    // default_str() only words the help. The value used without the option is the one
    // options.keepalive starts with, so the two must be kept in step.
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

void add_monitor(CLI::App &cmd, MonitorOptions &o)
{
    add_port(cmd, o.port, "Serial port, e.g. /dev/ttyUSB0 or COM3");
    // add_port leaves --port optional because replay can do without it; monitor cannot. The lookup
    // by name works only after add_port has registered the option.
    cmd.get_option("--port")->required();
    // Taken as text and handed to parse_whole instead of bound to the field, so that bad input
    // gets the wording used elsewhere and "0100" is read as one hundred.
    cmd.add_option_function<std::string>(
           "--baud", [&o](const std::string &s) { o.baud = parse_whole("--baud", s, 50, 4000000); },
           "Baud rate (8N1, raw)")
        ->type_name("BAUD")
        ->default_str("115200");
    // parse_byte refuses 256 instead of letting it wrap to 0; "0xFF" gives 255.
    cmd.add_option_function<std::string>(
           "--param1", [&o](const std::string &s) { o.param1 = parse_byte("--param1", s); },
           "First byte of the upload request, 0-255 (or 0x00-0xFF), passed to the device "
           "unchanged")
        ->type_name("BYTE")
        ->default_str("0");
    cmd.add_option_function<std::string>(
           "--param2", [&o](const std::string &s) { o.param2 = parse_byte("--param2", s); },
           "Second byte of the upload request, passed to the device unchanged")
        ->type_name("BYTE")
        ->default_str("0");
    auto *json = cmd.add_flag(
        "--json", o.json,
        "One JSON line per frame: "
        "{\"number\":N,\"time\":T,\"offset\":O,\"values\":[7 ints],\"table\":[32 ints]}");
    auto *lines = cmd.add_flag("--lines", o.lines, "One text line per frame, even on a terminal");
    json->excludes(lines);
    // With json->excludes(lines) above, this makes each pair of the three flags exclusive.
    // format_of and the choice of the live screen can therefore take at most one as set.
    cmd.add_flag("--csv", o.csv, "A CSV header, then one row per frame")
        ->excludes(json)
        ->excludes(lines);
    cmd.add_option("--record", o.record,
                   "Record every read and write on the link to FILE, as it goes")
        ->type_name("FILE");
    add_time(cmd, o.time);
    // o.count stays empty unless the option is given, so no number has to stand for "no limit"; 0
    // is a usage error.
    cmd.add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, MAX_COUNT); },
           "Stop after N frames")
        ->type_name("N");
    // Fractions are allowed, as in --seconds 0.5; zero, negative and non-finite values are not.
    cmd.add_option_function<std::string>(
           "--seconds",
           [&o](const std::string &s) { o.seconds = parse_positive("--seconds", s, MAX_SECONDS); },
           "Stop after S seconds")
        ->type_name("S");
    cmd.add_option_function<std::string>(
           "--web", [&o](const std::string &s) { o.web = parse_web_address(s); },
           "Serve a live page at http://ADDRESS:PORT/ and the frames as Server-Sent Events at "
           "/frames (ADDRESS: 127.0.0.1 unless named; PORT 0: any free port)")
        ->type_name("[ADDRESS:]PORT");
    add_mqtt(cmd, o.mqtt);
}

} // namespace

Command add_monitor_command(CLI::App &app)
{
    // The option callbacks hold references into this struct and run after this function has
    // returned. The shared pointer captured by the returned Command keeps it alive, so that
    // Command must be kept until parsing and the run are over.
    auto options = std::make_shared<MonitorOptions>();
    auto *cmd = app.add_subcommand(
        "monitor", "Request the upload, print every decoded frame, send the stop command");
    add_monitor(*cmd, *options);
    return {cmd, [options] { return run_monitor(*options); }};
}

} // namespace tool
