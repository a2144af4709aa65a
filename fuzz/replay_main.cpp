// Replays files and directories of inputs through a harness, for builds
// without the fuzzing runtime (other compilers, Windows, valgrind).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the one harness linked into this program, so each harness gives its own replay
// executable.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

// False means only that the file could not be opened, not that the harness rejected its bytes.
static bool replay(const fs::path &file)
{
    // Binary mode keeps Windows from translating line ends or stopping at a 1A byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // All inputs run in one process, so library state such as the SBUS v2 counter carries over
    // between files.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return true;
}

int main(int argc, char **argv)
{
    std::size_t count = 0;
    for (int k = 1; k < argc; ++k) {
        std::error_code ec;
        // A missing path sets ec and gives false, so it falls through to replay(), which reports
        // it.
        if (fs::is_directory(argv[k], ec)) {
            for (const auto &entry : fs::directory_iterator(argv[k])) {
                if (entry.is_regular_file() && !replay(entry.path()))
                    return 1;
                ++count;
            }
        } else if (!replay(argv[k])) {
            return 1;
        } else {
            ++count;
        }
    }
    // An empty directory ends here with status 2, so a run without inputs cannot pass as success.
    if (count == 0) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIR...  (no input found)\n", argv[0]);
        return 2;
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
