// SPDX-License-Identifier: MIT
// The two commands a host sends: start and stop the port-data upload.
#include "zorvane.h"

#include "frame.hpp"

using namespace zorvane;

namespace {

constexpr std::uint16_t UPLOAD_REQUEST_PAYLOAD = 2;

void put_header(std::uint8_t *buf, std::uint8_t command, std::uint16_t length)
{
    buf[0] = FRAME_HEAD;
    buf[1] = command;
    store_le16(buf + 2, length);
}

} // namespace

extern "C" void request_upload_port_data(std::uint8_t *buf, std::uint8_t param1,
                                         std::uint8_t param2)
{
    put_header(buf, CMD_UPLOAD_REQUEST, UPLOAD_REQUEST_PAYLOAD);
    buf[4] = param1;
    buf[5] = param2;
    buf[6] = FRAME_TAIL;
}

extern "C" void stop_upload_port_data(std::uint8_t *buf)
{
    put_header(buf, CMD_UPLOAD_STOP, 0);
    buf[4] = FRAME_TAIL;
}
