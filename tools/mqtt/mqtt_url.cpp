/*
 * Turns a broker URL given as an option into a checked MqttUrl, and reads a login's password from
 * a file. parse_mqtt_url() cuts the text into scheme, user, host, port and topic in that order,
 * and passes the topic to topic_fault() last. The first fault found ends the parse with a
 * UsageError, so a returned MqttUrl has passed all the checks. The helpers keep no state between
 * calls; the password reader is separate and reports its faults as Failure.
 */
#include "mqtt/mqtt_url.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mosquitto.h>

#include "errors.hpp"

namespace tool {

namespace {

// The refused text as it may be shown on a terminal: control characters
// (C1 ones too) and bytes that are not UTF-8 as \xNN.
std::string shown(const std::string &text)
{
    // One verdict for the whole text: a single stray byte anywhere makes every byte from 0x80 up
    // print as \xNN, even those of well-formed characters.
    const bool utf8 =
        mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the lead byte has to be judged with
        // the one after it. U+0085 comes out as \xC2\x85.
        const bool c1 =
            c == 0xC2 && k + 1 < text.size() && static_cast<unsigned char>(text[k + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8) || c1) {
            const std::size_t n = c1 ? 2 : 1;
            for (std::size_t i = 0; i < n; ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[k + i]));
                out += hex;
            }
            // The loop's own ++k steps over one byte; this steps over the second of a C1 pair.
            k += n - 1;
        } else {
            out += text[k];
        }
    }
    return out;
}

// Never returns, and the parsing code leans on that: after a check that calls it, the checked
// condition holds.
[[noreturn]] void refuse(const std::string &option, const std::string &text, const std::string &why,
                         MqttTopicKind kind)
{
    const char *form = kind == MqttTopicKind::prefix ? "PREFIX" : "FILTER";
    throw UsageError(option + " must be mqtt://[USER@]HOST[:PORT]/" + form +
                     " or mqtts://...: " + why + ", in \"" + shown(text) + "\"");
}

// The unsigned char matters: where char is signed, bytes from 0x80 up would be negative, pass as
// below 0x20, and make every non-ASCII name look like a control character.
bool has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Why a topic cannot be used, or empty. Empty levels ("a//b", a leading or
// trailing '/') are refused in both kinds: they are legal on the wire but
// are nearly always a typing slip, and a prefix is also a folder's name.
std::string topic_fault(const std::string &topic, MqttTopicKind kind)
{
    if (topic.empty())
        return "the topic after the host is missing";
    // Also keeps the size well within int for the cast further down.
    if (topic.size() > MQTT_TOPIC_MAX - 64) // room for the "/frames" and "/status" levels
        return "the topic is too long";
    if (has_control(topic))
        return "the topic holds a control character";
    // The client library would refuse each message's topic (and the Last
    // Will's) one by one: invalid UTF-8, C1 controls, non-characters.
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "the topic is not UTF-8 that MQTT takes (no control characters or non-characters)";
    // This shuts out shared subscriptions ("$share/group/...") as well.
    if (topic[0] == '$')
        return "topics starting with '$' belong to the broker";
    // Walks the levels between slashes: "rigs/+/frames" is checked as "rigs", "+" and "frames". A
    // trailing '/' yields one last empty level, which the empty check catches.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = topic.find('/', start);
        const std::string level =
            topic.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (level.empty())
            return "the topic has an empty level";
        const bool wild = level.find_first_of("+#") != std::string::npos;
        if (wild && kind == MqttTopicKind::prefix)
            return "a prefix cannot hold '+' or '#'";
        // "+" passes, "rig+" does not.
        if (wild && level != "+" && level != "#")
            return "'+' and '#' must be whole levels";
        if (level == "#" && end != std::string::npos)
            return "'#' must be the last level";
        if (end == std::string::npos)
            return {};
        start = end + 1;
    }
}

// Five digits at most, so std::stoul can neither overflow nor throw; "99999" gets through to the
// range check and is refused there. An empty text, as after "host:", is refused too.
unsigned parse_port(const std::string &option, const std::string &text, const std::string &digits,
                    MqttTopicKind kind)
{
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        refuse(option, text, "the port must be a number from 1 to 65535", kind);
    const unsigned long n = std::stoul(digits);
    if (n < 1 || n > 65535)
        refuse(option, text, "the port must be a number from 1 to 65535", kind);
    return static_cast<unsigned>(n);
}

} // namespace

MqttUrl parse_mqtt_url(const std::string &option, const std::string &text, MqttTopicKind kind)
{
    MqttUrl url;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        url.tls = true;
        // Set before the authority is read, so that an explicit port can still replace it.
        url.port = MQTTS_PORT;
        rest = text.substr(8);
    } else {
        refuse(option, text, "the scheme must be mqtt:// or mqtts://", kind);
    }
    // The first '/' ends the host part; later ones belong to the topic as its level separators.
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos)
        refuse(option, text, "the topic after the host is missing", kind);
    std::string authority = rest.substr(0, slash);
    url.topic = rest.substr(slash + 1);

    // Split at the last '@', so that for "u:p@ss@host" the whole "u:p@ss" counts as the user and
    // the ':' in it is found.
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        url.user = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Thrown directly and not through refuse(), which would print the text with the password
        // in it. For the same reason it comes before the other checks of the user.
        if (url.user.find(':') != std::string::npos)
            throw UsageError(option + " must not carry a password (anyone can read a command "
                                      "line); set ZORVANE_MQTT_PASSWORD or use "
                                      "--mqtt-password-file");
        if (url.user.empty() || url.user.find('@') != std::string::npos || has_control(url.user))
            refuse(option, text, "the user name is empty or holds '@' or a control character",
                   kind);
    }
    std::string port;
    // The brackets are what tells the address's own colons from the one before the port. In
    // "[::1]:1884" the ']' is at 4, the host becomes "::1" and ":1884" is left over.
    if (!authority.empty() && authority[0] == '[') { // [IPv6]:PORT
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            refuse(option, text, "an IPv6 address needs its closing ']'", kind);
        url.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            refuse(option, text, "only :PORT may follow an IPv6 address", kind);
        if (!after.empty())
            port = after.substr(1), url.port = parse_port(option, text, port, kind);
    } else {
        // Without brackets the first colon starts the port, so a bare "::1" is refused for its
        // port ":1".
        const std::size_t colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            url.port = parse_port(option, text, authority.substr(colon + 1), kind);
    }
    if (url.host.empty() || has_control(url.host) ||
        url.host.find_first_of(" []@") != std::string::npos)
        refuse(option, text, "the host is missing or malformed", kind);
    const std::string fault = topic_fault(url.topic, kind);
    if (!fault.empty())
        refuse(option, text, fault, kind);
    return url;
}

std::string read_mqtt_password_file(const std::string &path)
{
    constexpr std::size_t PASSWORD_MAX = 65535; // the protocol's bound
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure("cannot read the password file " + path + ": " + std::strerror(errno));
    std::string text;
    char c;
    // Cleared so that a read error below is not reported with the reason of some earlier call.
    errno = 0;
    // Stops at PASSWORD_MAX + 1 bytes: the one extra byte tells a line that is too long from one
    // of exactly the bound. The end of the file ends the line as '\n' does.
    while (text.size() <= PASSWORD_MAX && in.get(c) && c != '\n')
        text.push_back(c);
    // A folder opens, and its first read fails: not an empty password.
    if (in.bad())
        throw Failure("cannot read the password file " + path +
                      (errno ? ": " + std::string(std::strerror(errno)) : std::string()));
    if (text.size() > PASSWORD_MAX)
        throw Failure("the password file " + path + " has a first line longer than " +
                      std::to_string(PASSWORD_MAX) + " bytes");
    // One '\r' is dropped, for files with CRLF line endings; a line holding nothing else then
    // counts as empty.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        throw Failure("the password file " + path + " has an empty first line");
    return text;
}

} // namespace tool
