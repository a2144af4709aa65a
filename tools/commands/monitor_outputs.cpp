/*
 * Turns the parsed options into the run's list of outputs, in two steps around the opening of the
 * port: web and MQTT before it, the recording and standard output after it. Both steps append to
 * the caller's list, and the second ends with exactly one output for standard output.
 */
#include "commands/monitor_outputs.hpp"

#include "outputs/line_output.hpp"
#include "outputs/live_output.hpp"
#include "outputs/mqtt_output.hpp"
#include "outputs/recording_output.hpp"
#include "outputs/web_output.hpp"
#include "terminal/terminal.hpp"

namespace tool {

namespace {

FrameFormat format_of(const MonitorOptions &options)
{
    return options.json ? FrameFormat::json : options.csv ? FrameFormat::csv : FrameFormat::text;
}

} // namespace

void add_outputs_before_port(const MonitorOptions &options, OutputList &outputs)
{
    if (options.web)
        outputs.push_back(make_web_output(*options.web, options.port, options.baud));
    if (!options.mqtt.url.empty())
        outputs.push_back(make_mqtt_output(options.mqtt, options.port, options.baud));
}

void add_outputs_after_port(const MonitorOptions &options, std::int64_t wall_start,
                            OutputList &outputs)
{
    if (!options.record.empty())
        outputs.push_back(make_recording_output(options.record, wall_start));
    // Standard output: the live screen on a terminal that can show it,
    // lines everywhere else.
    std::unique_ptr<FrameOutput> live;
    // Any of the three flags rules out the live screen even on a terminal; `live` then stays null
    // and format_of picks the line format.
    if (!options.json && !options.csv && !options.lines && out_is_terminal())
        live = make_live_output(options.port, options.baud);
    outputs.push_back(live ? std::move(live) : make_line_output(format_of(options)));
}

} // namespace tool
