/*
 * Asks Windows for the text of an error code and trims its ending.
 */
#include "errors.hpp"

#include <windows.h>

namespace tool {

std::string windows_error(unsigned long code)
{
    // Starts empty, so a code without a text comes back as its number, like "error 5".
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

} // namespace tool
