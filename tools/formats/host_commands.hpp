// The device's side of the command channel: commands arriving from the host,
// found by the frame envelope alone (head, command, length, payload, tail).
#ifndef ZORVANE_TOOLS_HOST_COMMANDS_HPP
#define ZORVANE_TOOLS_HOST_COMMANDS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tool {

constexpr std::uint8_t COMMAND_REQUEST_UPLOAD = 0xE5, COMMAND_STOP_UPLOAD = 0xE4;

class HostCommands {
public:
    // Appends received bytes; returns the commands completed, in order.
    std::vector<std::uint8_t> take(const std::uint8_t *data, std::size_t n)
    {
        held_.insert(held_.end(), data, data + n);
        std::vector<std::uint8_t> commands;
        std::size_t s = 0;
        while (s < held_.size()) {
            if (held_[s] != HEAD) {
                ++s;
                continue;
            }
            if (s + 4 > held_.size())
                break;
            const std::size_t length = held_[s + 2] | held_[s + 3] << 8;
            if (length > 16) { // no host command is longer
                ++s;
                continue;
            }
            if (s + length + 5 > held_.size())
                break;
            if (held_[s + length + 4] == TAIL) {
                commands.push_back(held_[s + 1]);
                s += length + 5;
            } else {
                ++s;
            }
        }
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(s));
        return commands;
    }

private:
    static constexpr std::uint8_t HEAD = 0xFA, TAIL = 0x5F;
    std::vector<std::uint8_t> held_;
};

} // namespace tool

#endif
