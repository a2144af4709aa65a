#include "commands/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "errors.hpp"

namespace tool {

unsigned long parse_whole(const std::string &name, const std::string &text, unsigned long lo,
                          unsigned long hi)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    bool valid = !digits.empty() &&
                 digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                     std::string::npos;
    unsigned long long n = 0;
    if (valid) {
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
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) || x <= 0 || x > max)
        throw UsageError(name + " must be a number above 0 and at most " +
                         std::to_string(static_cast<unsigned long>(max)) + ", not \"" + text +
                         "\"");
    return x;
}

} // namespace tool
