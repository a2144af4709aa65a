// zorvane listen: its part of the command line.
#include <CLI/CLI.hpp>

#include "commands/commands.hpp"
#include "errors.hpp"

namespace tool {

namespace {

// Flags and file names are bound straight to fields of o; the other values pass through lambdas,
// which parse or check the text before storing it. Both kinds keep a reference to o and run only
// when app is parsed, so o must outlive that parse and stay at the same address.
CLI::App *add_listen(CLI::App &app, ListenOptions &o)
{
    auto *cmd = app.add_subcommand(
        "listen", "Show every frame of every rig under an MQTT topic filter, from a broker");
    cmd->add_option_function<std::string>(
           "url",
           [&o](const std::string &s) {
               // Parsed as a filter, not a plain topic, because wildcards such as lab/+ are
               // allowed here.
               o.url = parse_mqtt_url("the URL", s, MqttTopicKind::filter);
           },
           "mqtt://[USER@]HOST[:PORT]/FILTER or mqtts://...: the broker, and the rigs' "
           "prefixes (lab/+ or lab/#; a rig publishes PREFIX/frames and PREFIX/status)")
        ->type_name("URL")
        ->required();
    // Kept for --csv below: excludes works both ways, so giving both flags is a usage error in
    // either order.
    auto *json = cmd->add_flag("--json", o.json,
                               "One JSON line per frame: the monitor's, with \"rig\":\"PREFIX\" "
                               "first");
    cmd->add_flag("--csv", o.csv, "A CSV header, then one row per frame, the rig first")
        ->excludes(json);
    cmd->add_option_function<std::string>(
           "--count",
           [&o](const std::string &s) { o.count = parse_whole("--count", s, 1, MAX_COUNT); },
           "Stop after N frames (of all rigs)")
        ->type_name("N");
    cmd->add_option_function<std::string>(
           "--seconds",
           [&o](const std::string &s) { o.seconds = parse_positive("--seconds", s, MAX_SECONDS); },
           "Stop after S seconds")
        ->type_name("S");
    cmd->add_option_function<std::string>(
           "--record",
           [&o](const std::string &s) {
               // An unset shell variable, as in --record "$DIR", arrives as an empty string.
               if (s.empty())
                   throw UsageError("--record needs the name of a folder, not an empty one");
               o.record = s;
           },
           "Record each rig into DIR/NAME.zrec, its name percent-encoded (lab%2Frig7.zrec)")
        ->type_name("DIR");
    cmd->add_option("--mqtt-password-file", o.password_file,
                    "The login's password: the first line of FILE (else ZORVANE_MQTT_PASSWORD)")
        ->type_name("FILE");
    cmd->add_option("--mqtt-ca", o.ca_file,
                    "mqtts://: the CA certificate (PEM) that signed the broker's (else the "
                    "system's)")
        ->type_name("FILE");
    cmd->add_option_function<std::string>(
           "--web", [&o](const std::string &s) { o.web = parse_web_address(s); },
           "Serve the lab's page at http://ADDRESS:PORT/: a tile per rig, each opening the "
           "rig's chart (ADDRESS: 127.0.0.1 unless named; PORT 0: any free port)")
        ->type_name("[ADDRESS:]PORT");
    // Runs once this command's options are all stored, so --mqtt-ca may come before or after the
    // URL. An empty file name counts as not given.
    cmd->callback([&o] {
        if (!o.ca_file.empty() && !o.url.tls)
            throw UsageError("--mqtt-ca is for mqtts:// URLs (TLS)");
    });
    return cmd;
}

} // namespace

Command add_listen_command(CLI::App &app)
{
    // On the heap and shared, because the parse happens after this function returns. The closure
    // in the returned Command owns the options, so that Command must be kept until parsing is
    // over.
    auto options = std::make_shared<ListenOptions>();
    auto *cmd = add_listen(app, *options);
    return {cmd, [options] { return run_listen(*options); }};
}

} // namespace tool
