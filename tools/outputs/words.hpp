// Counts as the monitor's messages say them.
#ifndef ZORVANE_TOOLS_OUTPUT_WORDS_HPP
#define ZORVANE_TOOLS_OUTPUT_WORDS_HPP

#include <string>

namespace tool {

inline std::string frames_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

inline std::string bytes_text(unsigned long long n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

} // namespace tool

#endif
