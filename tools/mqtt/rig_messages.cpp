/*
 * Turns the payloads and topics of rig messages into checked values, and rig names into text that
 * fits a terminal, CSV, JSON or a file name. Both payload parsers start at parse_object(), which
 * bounds the size and accepts only a JSON object, and then check each field they use; one fault
 * drops the whole message as nullopt, not as an exception. rig_topic() splits a topic into the
 * name and the kind of message. The name functions encode what their target cannot hold, each by
 * its own rule. Nothing is kept between calls.
 */
#include "mqtt/rig_messages.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tool {

namespace {

using nlohmann::json;

// In microseconds this is 1e15, which fits a 64-bit integer and is still exact in a double.
constexpr double MAX_RELATIVE_SECONDS = 1e9; // decades: beyond it, no monitor's time
// Counts bytes of the encoded name, before the hash, the copy number and the extension are added.
constexpr std::size_t FILE_NAME_KEPT = 160;
// Counts above JSON's exact integers are no monitor's, and would overflow
// the sums of frames missing.
constexpr unsigned long long MAX_SAFE_COUNT = (1ULL << 53) - 1;

// The size is checked before any parsing work is done. The last argument turns parse exceptions
// off, so bad JSON comes back as a discarded value.
std::optional<json> parse_object(const char *data, std::size_t size)
{
    if (size > RIG_MESSAGE_MAX)
        return std::nullopt;
    json j = json::parse(data, data + size, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// Negative numbers and fractions are refused, and so is 1.0, which JSON parses as a float. `out`
// may already be written when this returns false, so the caller must drop it then.
bool read_count(const json &j, const char *key, unsigned long long &out)
{
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned())
        return false;
    out = it->get<unsigned long long>();
    return out <= MAX_SAFE_COUNT;
}

// A record: null, or exactly N words of 0-65535. False for anything else.
template <std::size_t N>
bool read_words(const json &j, const char *key, std::optional<std::array<std::uint16_t, N>> &out)
{
    const auto it = j.find(key);
    // A missing key is a fault, while null is a valid "no record" that leaves `out` empty.
    if (it == j.end())
        return false;
    if (it->is_null())
        return true;
    if (!it->is_array() || it->size() != N)
        return false;
    // Filled apart from `out`, so that a bad word halfway leaves no partial record behind.
    std::array<std::uint16_t, N> words{};
    for (std::size_t k = 0; k < N; ++k) {
        const json &w = (*it)[k];
        // Compared at full width before the cast: 65536 would otherwise wrap to 0.
        if (!w.is_number_unsigned() || w.get<unsigned long long>() > 0xFFFF)
            return false;
        words[k] = static_cast<std::uint16_t>(w.get<unsigned long long>());
    }
    out = words;
    return true;
}

// Null is accepted and leaves the stamp's style and time as they were; a string is an absolute
// time, a number is seconds. A missing key or another type is a fault.
bool read_time(const json &j, FrameMessage &m)
{
    const auto it = j.find("time");
    if (it == j.end())
        return false;
    if (it->is_null())
        return true;
    if (it->is_string()) {
        const auto micros = parse_iso8601(it->get<std::string>());
        if (!micros)
            return false;
        m.stamp.style = TimeStyle::absolute;
        // Written anew from the parsed value, so the sender's own spelling of the time goes no
        // further.
        m.stamp.time = iso8601(*micros);
        m.micros = micros;
        return true;
    }
    if (!it->is_number())
        return false;
    const double seconds = it->get<double>();
    // Must come before llround(), whose result is unspecified for a value that does not fit.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > MAX_RELATIVE_SECONDS)
        return false;
    m.micros = std::llround(seconds * 1e6);
    m.stamp.style = TimeStyle::relative;
    // Made from the rounded microseconds, not from `seconds`, so the text and the number agree.
    m.stamp.time = seconds_text(*m.micros);
    return true;
}

// The length of the UTF-8 sequence starting at s[k] and its code point, or
// 0 when the bytes there are not one.
std::size_t utf8_at(const std::string &s, std::size_t k, unsigned &code)
{
    const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned c = byte(k);
    // The lead byte's top bits give the length: 0 is one byte, 110 two, 1110 three, 11110 four. A
    // continuation byte (10) in this place gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || k + n > s.size())
        return 0;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
    // 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    code = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(k + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(k + i) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by n. C0 80 decodes to 0, below
    // 0x80, and is refused.
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0; // overlong, beyond Unicode, or a surrogate
    return n;
}

// Beside the control characters these are the direction marks, embeddings, overrides and isolates,
// the line and paragraph separators and the byte order mark: they can reorder, break or hide the
// text around them.
bool invisible(unsigned code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x200E || code == 0x200F ||
           (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           code == 0xFEFF;
}

std::string hex_byte(unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
}

// Windows reserves these names whatever their case or extension, so only the part before the first
// '.' is compared: "nul.txt" counts as reserved.
bool reserved_on_windows(const std::string &encoded)
{
    std::string base = encoded.substr(0, encoded.find('.'));
    for (auto &c : base)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '0' && base[3] <= '9';
}

std::string percent(unsigned char c)
{
    // Exactly '%', two digits and the terminating zero.
    char text[4];
    std::snprintf(text, sizeof text, "%%%02X", c);
    return text;
}

} // namespace

// Frame numbers start at 1, and at least one of the two records must be present. Both keys must be
// there even so, with null for the record that is absent.
std::optional<FrameMessage> parse_frame_message(const char *data, std::size_t size)
{
    const auto j = parse_object(data, size);
    if (!j)
        return std::nullopt;
    FrameMessage m;
    if (!read_count(*j, "number", m.stamp.number) || m.stamp.number == 0 ||
        !read_count(*j, "offset", m.stamp.offset) || !read_time(*j, m))
        return std::nullopt;
    std::optional<std::array<std::uint16_t, 7>> values;
    std::optional<std::array<std::uint16_t, 32>> table;
    if (!read_words(*j, "values", values) || !read_words(*j, "table", table) || (!values && !table))
        return std::nullopt;
    if (values) {
        m.values.emplace();
        std::copy(values->begin(), values->end(), m.values->words);
    }
    if (table) {
        m.table.emplace();
        std::copy(table->begin(), table->end(), m.table->words);
    }
    return m;
}

const char *state_name(RigState state)
{
    switch (state) {
    case RigState::live: return "live";
    case RigState::ended: return "ended";
    case RigState::offline: return "offline";
    default: return "unknown";
    }
}

// Only these exact lower-case words count; another word gives nullopt, and other keys in the
// object are ignored.
std::optional<RigState> parse_status_message(const char *data, std::size_t size)
{
    const auto j = parse_object(data, size);
    if (!j)
        return std::nullopt;
    const auto it = j->find("state");
    if (it == j->end() || !it->is_string())
        return std::nullopt;
    const std::string state = it->get<std::string>();
    if (state == "live")
        return RigState::live;
    if (state == "ended")
        return RigState::ended;
    if (state == "offline")
        return RigState::offline;
    return std::nullopt;
}

std::optional<RigTopic> rig_topic(const std::string &topic)
{
    // The last '/' divides them, so a name may have several levels: "site/a/frames" gives "site/a"
    // and true. A slash at 0 would leave an empty name.
    const std::size_t slash = topic.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return std::nullopt;
    const std::string last = topic.substr(slash + 1);
    if (last != "frames" && last != "status")
        return std::nullopt;
    return RigTopic{topic.substr(0, slash), last == "frames"};
}

// The result is one word without spaces: "rig 1" becomes rig\x201. The backslash is escaped as
// well, so a name that really holds "\x20" shows as \x5Cx20 and cannot be mistaken for a space.
std::string rig_text(const std::string &name)
{
    std::string out;
    for (std::size_t k = 0; k < name.size();) {
        unsigned code = 0;
        const std::size_t n = utf8_at(name, k, code);
        if (n == 0) {
            // Moves on by one byte only, so a good character right after a bad byte is still read.
            out += hex_byte(static_cast<unsigned char>(name[k++]));
            continue;
        }
        if (code == '\\' || code == ' ' || code == '"' || code == ',' ||
            (n == 1 && invisible(code)))
            out += hex_byte(static_cast<unsigned char>(code));
        else if (invisible(code)) {
            char text[16];
            std::snprintf(text, sizeof text, "\\u{%04X}", code);
            out += text;
        } else {
            out.append(name, k, n);
        }
        k += n;
    }
    return out;
}

std::string rig_csv(const std::string &name)
{
    // rig_text leaves neither quotes, commas nor line breaks: nothing to quote.
    return rig_text(name);
}

std::string rig_json(const std::string &name)
{
    // The result includes its quotes. With `replace`, bytes that are not UTF-8 become U+FFFD; the
    // default handler would throw on them.
    return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A '/' becomes %2F, so a name cannot lead into another folder, and a leading '.' becomes %2E. '%'
// and '~' are encoded too, which leaves a plain '~' to mark the hash and the copy number.
std::string rig_file_name(const std::string &name, unsigned copy)
{
    std::string encoded;
    for (std::size_t k = 0; k < name.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(name[k]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && k > 0);
        encoded += kept ? std::string(1, static_cast<char>(c)) : percent(c);
    }
    // Encoding the first letter is enough to break the match: "CON" becomes "%43ON".
    if (reserved_on_windows(encoded))
        encoded = percent(static_cast<unsigned char>(encoded[0])) + encoded.substr(1);
    if (encoded.size() > FILE_NAME_KEPT) {
        // Taken over the whole raw name, so that long names with the same beginning still get
        // different files, barring a hash collision.
        std::uint64_t hash = 14695981039346656037ULL; // FNV-1a
        for (const unsigned char c : name)
            hash = (hash ^ c) * 1099511628211ULL;
        char text[24];
        std::snprintf(text, sizeof text, "~%016llx", static_cast<unsigned long long>(hash));
        std::size_t cut = FILE_NAME_KEPT; // never inside a %XX
        // With '%' as the last kept byte one byte goes, with '%' as the one before it two go. A
        // '%' one place earlier has both its digits inside the cut and stays.
        if (encoded[cut - 1] == '%')
            cut -= 1;
        else if (encoded[cut - 2] == '%')
            cut -= 2;
        encoded = encoded.substr(0, cut) + text;
    }
    // Added after the cut, so the copy number is never lost to it; 0 and 1 add nothing.
    if (copy > 1)
        encoded += "~" + std::to_string(copy);
    return encoded + ".zrec";
}

} // namespace tool
