// What each command is asked to do, the parsing of numbers on the command
// line (whole numbers in decimal or 0x-hex, a leading zero still decimal;
// seconds as a finite, positive number), and the options several commands
// share, each worded once.
#ifndef ZORVANE_TOOLS_OPTIONS_HPP
#define ZORVANE_TOOLS_OPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/timestamps.hpp"
#include "mqtt/mqtt_url.hpp"
#include "mqtt/mqtt_options.hpp"
#include "web/web_address.hpp"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace tool {

// Both throw UsageError naming the option and what it accepts, in words.
unsigned long parse_whole(const std::string &name, const std::string &text, unsigned long lo,
                          unsigned long hi);
double parse_positive(const std::string &name, const std::string &text, double max);

// A byte, 0-255 or 0x00-0xFF.
std::uint8_t parse_byte(const std::string &name, const std::string &text);

// --port PATH, described as `what`; an empty name ("--port ''", an unset
// variable) is a usage error here rather than a file the system cannot find.
void add_port(CLI::App &cmd, std::string &port, const std::string &what);

// --time relative|absolute, for the commands that print frames.
void add_time(CLI::App &cmd, TimeStyle &style);

// Whether the option was on the command line.
bool given(const CLI::Option *option);

constexpr unsigned long MAX_COUNT = 4294967295UL;
constexpr double MAX_SECONDS = 31536000; // a year
constexpr double MAX_RATE_HZ = 2000;
constexpr double MAX_SPEED = 1000;
constexpr unsigned long SBUS_STANDARD_MAX = 1200; // full scale of the standard range
constexpr unsigned long SBUS_RAW_MAX = 2047;      // the bus's 11 bits

WebAddress parse_web_address(const std::string &text); // "[ADDRESS:]PORT"; throws UsageError

struct MonitorOptions {
    std::string port;
    unsigned baud = 115200;
    std::uint8_t param1 = 0;
    std::uint8_t param2 = 0;
    bool json = false;
    bool lines = false; // per-frame lines even on a terminal
    std::optional<unsigned long> count;
    std::optional<double> seconds;
    bool csv = false;
    std::string record; // a recording of the session, written as it goes
    TimeStyle time = TimeStyle::relative;
    std::optional<WebAddress> web; // --web: the page and /frames, served while it runs
    MqttOptions mqtt;              // --mqtt: every frame to a broker
};

struct SimulateOptions {
    double rate_hz = 50.0;
    bool numbered = false; // the last value word counts frames
};

struct DecodeOptions {
    std::vector<std::string> inputs{"-"}; // each a stream of its own; "-" is stdin
    bool hex = false;
    bool csv = false;
    TimeStyle time = TimeStyle::relative;
    bool sbus = false; // the inputs are SBUS captures (or recordings of an SBUS line)
};

struct ReplayOptions {
    std::string input;
    bool pty = false;
    std::string port;
    unsigned baud = 115200;
    double speed = 1.0; // 0: as fast as the link takes the bytes
    bool loop = false;
};

struct PlotOptions {
    std::string input;
    std::string output;
};

// listen: a broker's URL, its filter over the rigs' prefixes, and the login.
struct ListenOptions {
    MqttUrl url;
    bool json = false;
    bool csv = false;
    std::optional<unsigned long> count;
    std::optional<double> seconds;
    std::string record;            // a folder: a recording per rig
    std::string password_file;     // else ZORVANE_MQTT_PASSWORD
    std::string ca_file;           // mqtts: the CA certificate; else the system's
    std::optional<WebAddress> web; // --web: the lab's page
};

struct SbusOptions {
    std::string port;
    bool hex = false;
    std::vector<std::uint16_t> values; // empty: sets come from stdin
    bool v2 = false;
    bool raw = false;
    unsigned period_ms = 14;
    std::optional<unsigned long> count;
};

// sbus --read: from a port at the bus's settings, or from a file or stdin.
struct SbusReadOptions {
    std::string port;
    std::string input = "-";
    bool json = false;
    bool csv = false;
    bool lines = false; // per-frame lines even on a terminal
    std::optional<unsigned long> count;
    std::optional<double> seconds;
    std::string record;
    TimeStyle time = TimeStyle::relative;
    bool in_decode = false; // decode --sbus: lines only, one header for every input
};

struct HidOptions {
    bool game_controller = false;
    std::string report;  // hex, or "-" for one report per line of stdin
    std::string input;   // a file of reports, one per line
    bool binary = false; // reports are 19 raw bytes each, not lines of hex
    bool json = false;
};

} // namespace tool

#endif
