// The device's side of the port stream: the bytes of a frame, built from its
// command and payload, and a port-data frame that decodes to given records.
// The simulator sends such frames; listen --record writes them, so that a
// frame received from a broker is recorded as the device sent it.
#ifndef ZORVANE_TOOLS_PORT_FRAMES_HPP
#define ZORVANE_TOOLS_PORT_FRAMES_HPP

#include <cstdint>

#include "formats/hex.hpp"
#include "zorvane.h"

namespace tool {

constexpr std::uint8_t COMMAND_PORT_DATA = 0xA5;

// A 16-bit word, low byte first.
void put_word(Bytes &out, unsigned word);

// Head, command, the payload's length, the payload, tail.
Bytes device_frame(std::uint8_t command, const Bytes &payload);

// The port-data frame whose decoding writes these records: payload type 0
// (values), 1 (table) or 2 (both). At least one must be given.
Bytes port_data_frame(const port_values *values, const port_table *table);

} // namespace tool

#endif
