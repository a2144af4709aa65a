// zorvane decode: a captured stream to JSON lines, one per decoded frame.
#include <fstream>
#include <iostream>
#include <iterator>

#include "common.hpp"

namespace tool {

int run_decode(const std::string &input, bool hex)
{
    std::string text;
    if (input.empty() || input == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(input, std::ios::binary);
        if (!in)
            throw Failure("cannot read " + input);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::vector<std::uint8_t> bytes =
        hex ? parse_hex(text) : std::vector<std::uint8_t>(text.begin(), text.end());

    // One byte per call, so every decoded frame gets its own line, exactly
    // when its last byte arrives.
    port_values values{};
    port_table table{};
    for (const std::uint8_t b : bytes)
        if (parse_port_data(&b, 1, &values, &table))
            std::cout << records_json(values, table) << '\n';
    // Whatever is left unfinished stays with this process's parser, which
    // ends here.
    return 0;
}

} // namespace tool
