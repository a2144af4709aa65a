/*
 * Turns command-line text into checked values and registers the options that several commands
 * share. Bytes and the web port go through parse_whole, so they get its digit rules, range check
 * and wording. The parsers throw UsageError before returning, so a refused text leaves the
 * caller's field as it was. add_port and add_time store references to the caller's fields, which
 * must outlive the parse.
 */
#include "commands/options.hpp"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "errors.hpp"

namespace tool {

unsigned long parse_whole(const std::string &name, const std::string &text, unsigned long lo,
                          unsigned long hi)
{
    // A bare "0x" is too short to count as hex, so it is checked as decimal and refused for its x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Checked before the conversion because strtoull itself takes leading spaces and a sign, and
    // would turn "-1" into a huge number.
    bool valid = !digits.empty() &&
                 digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                     std::string::npos;
    unsigned long long n = 0;
    if (valid) {
        // strtoull sets errno on overflow but never clears it, so an old error would otherwise
        // refuse a good number.
        errno = 0;
        n = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10); // base 10: "010" is ten
        valid = errno == 0 && n >= lo && n <= hi;
    }
    if (!valid)
        throw UsageError(name + " must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + text + "\"");
    return static_cast<unsigned long>(n);
}

double parse_positive(const std::string &name, const std::string &text, double max)
{
    char *end = nullptr;
    errno = 0;
    const double x = std::strtod(text.c_str(), &end);
    // An empty text needs its own test, since `end` then points at the terminating null as after a
    // full match. *end catches "5s", errno catches "1e999", and isfinite catches "inf" and "nan".
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) || x <= 0 || x > max)
        throw UsageError(name + " must be a number above 0 and at most " +
                         std::to_string(static_cast<unsigned long>(max)) + ", not \"" + text +
                         "\"");
    return x;
}

std::uint8_t parse_byte(const std::string &name, const std::string &text)
{
    return static_cast<std::uint8_t>(parse_whole(name, text, 0, 255));
}

void add_port(CLI::App &cmd, std::string &port, const std::string &what)
{
    cmd.add_option_function<std::string>(
           "--port",
           [&port](const std::string &s) {
               if (s.empty())
                   throw UsageError("--port needs the name of a serial port, e.g. /dev/ttyUSB0 "
                                    "or COM3, not an empty one");
               port = s;
           },
           what)
        ->type_name("PATH");
}

void add_time(CLI::App &cmd, TimeStyle &style)
{
    cmd.add_option_function<std::string>(
           "--time",
           [&style](const std::string &s) {
               if (s != "relative" && s != "absolute")
                   throw UsageError("--time must be relative or absolute, not \"" + s + "\"");
               style = s == "absolute" ? TimeStyle::absolute : TimeStyle::relative;
           },
           "Frame times: seconds since the first byte read (relative), or UTC wall-clock time "
           "in ISO 8601 (absolute)")
        ->type_name("WHEN")
        ->default_str("relative");
}

bool given(const CLI::Option *option) { return option->count() > 0; }

WebAddress parse_web_address(const std::string &text)
{
    WebAddress address;
    std::string port = text;
    // The last colon splits host from port: "[::1]:8421" gives "[::1]" and "8421". Without a colon
    // the whole text is the port and the host keeps its default.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        address.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address is written in brackets, as in a URL: [::1]:8421.
        if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
            address.host = address.host.substr(1, address.host.size() - 2);
        if (address.host.empty() || address.host.find_first_of("[]/ ") != std::string::npos)
            throw UsageError("--web must be [ADDRESS:]PORT, not \"" + text + "\"");
    }
    address.port = static_cast<unsigned>(parse_whole("--web's port", port, 0, 65535));
    return address;
}

} // namespace tool
