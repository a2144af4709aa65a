#include "formats/timestamps.hpp"

#include <chrono>
#include <cstdio>

namespace tool {

namespace {

constexpr std::int64_t MICROS_PER_DAY = 86400LL * 1000000;

// Days since 1970-01-01 to a proleptic Gregorian date and back (the usual
// era-based arithmetic), so no system's gmtime is needed.
void civil_from_days(std::int64_t z, int &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::int64_t days_from_civil(int y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::int64_t wall_clock_micros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string iso8601(std::int64_t micros)
{
    std::int64_t days = micros / MICROS_PER_DAY;
    std::int64_t rest = micros % MICROS_PER_DAY;
    if (rest < 0) {
        rest += MICROS_PER_DAY;
        --days;
    }
    int y;
    unsigned mo, d;
    civil_from_days(days, y, mo, d);
    const auto secs = static_cast<unsigned>(rest / 1000000);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u.%06uZ", y, mo, d, secs / 3600,
                  secs / 60 % 60, secs % 60, static_cast<unsigned>(rest % 1000000));
    return text;
}

std::optional<std::int64_t> parse_iso8601(const std::string &text)
{
    int y;
    unsigned mo, d, h, mi, s, us;
    char z = 0;
    int used = 0;
    if (text.size() != 27 ||
        std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%6u%c%n", &y, &mo, &d, &h, &mi, &s, &us,
                    &z, &used) != 8 ||
        used != 27 || z != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 60)
        return std::nullopt;
    const std::int64_t micros = days_from_civil(y, mo, d) * MICROS_PER_DAY +
                                static_cast<std::int64_t>((h * 60 + mi) * 60 + s) * 1000000 + us;
    // sscanf also takes blanks, signs and fields past their range ("02-30",
    // "-00001" microseconds): only the text iso8601 writes for a time is it.
    if (iso8601(micros) != text)
        return std::nullopt;
    return micros;
}

std::string seconds_text(std::int64_t micros)
{
    // Split the magnitude, not the signed count: C++ division truncates
    // toward zero, so a negative count would give a negative remainder
    // ("0.-07050") and the most negative one has no positive of its own.
    const bool negative = micros < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%06llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 1000000),
                  static_cast<unsigned long long>(magnitude % 1000000));
    return text;
}

} // namespace tool
