/*
 * Meets the pseudo-terminal call on Windows by always throwing, with the alternatives in the
 * message.
 */
#include "serial/device_link.hpp"

#include "errors.hpp"

namespace tool {

std::unique_ptr<DeviceLink> open_pty_link()
{
    throw Failure("Windows has no pseudo-terminals: use --port with one side of a virtual port "
                  "pair or a null-modem cable");
}

} // namespace tool
