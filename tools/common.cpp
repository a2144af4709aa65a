/*
 * Prints decoded records as JSON or aligned text, converts between hex text and bytes, and turns
 * SIGINT and SIGTERM into a flag that loops can poll. The conversions keep no state between calls.
 * The stop flag is shared: the handler sets it and nothing here clears it, so one request holds
 * for the rest of the process. install_stop_handlers() must run before stop_requested() can report
 * a signal.
 */
#include "common.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tool {

namespace {

// A handler may interrupt any instruction, so it only stores to a volatile sig_atomic_t.
volatile std::sig_atomic_t stop_flag = 0;

void on_stop_signal(int) { stop_flag = 1; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string words_line(const char *label, const std::uint16_t *words, std::size_t from,
                       std::size_t to)
{
    std::string line = label;
    // A space, five digits for 65535 and the terminator take 7 bytes.
    char cell[8];
    for (std::size_t k = from; k < to; ++k) {
        std::snprintf(cell, sizeof cell, " %5u", static_cast<unsigned>(words[k]));
        line += cell;
    }
    return line + "\n";
}

} // namespace

std::string records_json(const port_values &values, const port_table &table)
{
    // ordered_json keeps "values" before "table".
    nlohmann::ordered_json j;
    j["values"] = std::vector<std::uint16_t>(std::begin(values.words), std::end(values.words));
    j["table"] = std::vector<std::uint16_t>(std::begin(table.words), std::end(table.words));
    return j.dump();
}

std::string records_table(const port_values &values, const port_table &table)
{
    return words_line("values", values.words, 0, 7) + words_line("table ", table.words, 0, 16) +
           words_line("      ", table.words, 16, 32);
}

std::vector<std::uint8_t> parse_hex(const std::string &text)
{
    std::vector<std::uint8_t> out;
    // The first digit of an unfinished byte, or -1 between bytes: "fa" stores 15, then pushes 15
    // << 4 | 10 = 250. A separator while it is set throws, so "f a" is refused.
    int high = -1;
    for (const char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',') {
            if (high >= 0)
                throw Failure("hex bytes must have two digits each");
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0)
            throw Failure(std::string("not a hex digit: '") + c + "'");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    if (high >= 0)
        throw Failure("odd number of hex digits");
    return out;
}

std::string to_hex(const std::uint8_t *data, std::size_t size)
{
    std::string out;
    // Exactly a space, two digits and the terminator.
    char cell[4];
    for (std::size_t k = 0; k < size; ++k) {
        std::snprintf(cell, sizeof cell, k ? " %02X" : "%02X", data[k]);
        out += cell;
    }
    return out;
}

void install_stop_handlers()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a waiting poll() returns at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

} // namespace tool
