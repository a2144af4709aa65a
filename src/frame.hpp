// SPDX-License-Identifier: MIT
// Port-frame constants and byte helpers shared inside the library.
#ifndef ZORVANE_FRAME_HPP
#define ZORVANE_FRAME_HPP

#include <cstddef>
#include <cstdint>

namespace zorvane {

// Envelope: head, command, 16-bit length N (low byte first), N payload
// bytes, tail. No checksum and no escaping: the length alone finds the tail.
constexpr std::uint8_t FRAME_HEAD = 0xFA;
constexpr std::uint8_t FRAME_TAIL = 0x5F;
constexpr std::size_t FRAME_HEADER_SIZE = 4;
constexpr std::size_t FRAME_OVERHEAD = FRAME_HEADER_SIZE + 1;

constexpr std::uint8_t CMD_UPLOAD_REQUEST = 0xE5;
constexpr std::uint8_t CMD_UPLOAD_STOP = 0xE4;
constexpr std::uint8_t CMD_PORT_DATA = 0xA5;

// The port_values record: seven words, from port-data frames and from
// compatible-device HID reports alike.
constexpr std::size_t PORT_VALUES_WORDS = 7;

// Words on the wire are little-endian. Written with shifts rather than a
// cast so it holds on any host and any alignment; compilers fold it into a
// single load.
inline std::uint16_t load_le16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline void store_le16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

} // namespace zorvane

#endif
