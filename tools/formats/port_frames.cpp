/*
 * Builds a frame's bytes front to back in one vector. port_data_frame lays out a type byte and the
 * record words, then device_frame wraps them; put_word serves both.
 */
#include "formats/port_frames.hpp"

namespace tool {

namespace {

constexpr std::uint8_t HEAD = 0xFA, TAIL = 0x5F;

} // namespace

void put_word(Bytes &out, unsigned word)
{
    out.push_back(static_cast<std::uint8_t>(word));
    out.push_back(static_cast<std::uint8_t>(word >> 8));
}

Bytes device_frame(std::uint8_t command, const Bytes &payload)
{
    Bytes f{HEAD, command};
    // The length counts the payload alone: seven values make 1 + 14 = 15, sent as 0F 00.
    put_word(f, static_cast<unsigned>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(TAIL);
    return f;
}

Bytes port_data_frame(const port_values *values, const port_table *table)
{
    Bytes payload{static_cast<std::uint8_t>(values && table ? 2 : table ? 1 : 0)};
    if (values)
        for (const auto word : values->words)
            put_word(payload, word);
    if (table)
        for (const auto word : table->words)
            put_word(payload, word);
    return device_frame(COMMAND_PORT_DATA, payload);
}

} // namespace tool
