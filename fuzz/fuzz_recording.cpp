// The tool's recording reader, on any file a user may hand it. The input is
// the file. It is read as decode and plot read it (the start looked at first)
// and as replay does (from the beginning), with the same events or the same
// refusal, which names a line of the file. The events a file gives, written
// by the recording writer and read again, are the same events at the same
// start time; and a start time is taken only in the form the writer gives it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "errors.hpp"
#include "formats/recording.hpp"
#include "formats/timestamps.hpp"
#include "streams/input.hpp"

namespace {

namespace fs = std::filesystem;
using tool::RecordedEvent;

// Files of this process's own, so harnesses running side by side do not
// share them. They go after each run (libFuzzer ends without destructors),
// so only a run that failed leaves its files behind.
struct Files {
    std::string input, written;
    Files()
    {
        const auto tag = std::to_string(std::random_device{}());
        const fs::path dir = fs::temp_directory_path();
        input = (dir / ("zorvane-fuzz-" + tag + ".in.zrec")).string();
        written = (dir / ("zorvane-fuzz-" + tag + ".out.zrec")).string();
    }
};

const Files &files()
{
    static const Files f;
    return f;
}

struct RemovedAfterRun {
    ~RemovedAfterRun()
    {
        std::error_code ec;
        fs::remove(files().input, ec);
        fs::remove(files().written, ec);
    }
};

void write_file(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size || size == 0);
    FUZZ_CHECK(std::fclose(file) == 0);
}

bool same_events(const std::vector<RecordedEvent> &a, const std::vector<RecordedEvent> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto &x, const auto &y) {
        return x.micros == y.micros && x.direction == y.direction && x.bytes == y.bytes;
    });
}

struct Outcome {
    bool recording = false; // the start looked like one
    std::int64_t wall_start = 0;
    std::string link;
    std::vector<RecordedEvent> events;
    std::string error;
};

// `look_first`: as decode and plot do, read the start and hand the reader
// only a file that looks like a recording; otherwise as replay does.
Outcome read(const std::string &path, bool look_first)
{
    Outcome out;
    try {
        tool::Input in(path);
        std::string start;
        if (look_first) {
            start = tool::read_recording_start(in);
            if (!tool::looks_like_recording(start))
                return out;
        }
        out.recording = true;
        tool::RecordingReader reader(in, std::move(start));
        out.wall_start = reader.wall_start();
        out.link = reader.link();
        RecordedEvent event;
        while (reader.next(event))
            out.events.push_back(event);
    } catch (const tool::Failure &e) {
        out.error = e.what();
    }
    return out;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// "PATH line N: why", N a line of the file (or the one a cut-short file
// was in the middle of).
void check_names_a_line(const std::string &error, const std::string &path, const std::string &text)
{
    if (!starts_with(error, path + " line "))
        std::fprintf(stderr, "refused without its line: %s\n", error.c_str());
    FUZZ_CHECK(starts_with(error, path + " line "));
    std::size_t at = path.size() + 6, line = 0, digits = 0;
    for (; at < error.size() && error[at] >= '0' && error[at] <= '9'; ++at, ++digits)
        line = line * 10 + static_cast<std::size_t>(error[at] - '0');
    FUZZ_CHECK(digits > 0 && digits < 12);
    FUZZ_CHECK(error.compare(at, 2, ": ") == 0 && error.size() > at + 2);
    const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_CHECK(line >= 1 && line <= newlines + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Files &f = files();
    const RemovedAfterRun removed;
    write_file(f.input, data, size);
    const std::string text(reinterpret_cast<const char *>(data), size);

    const Outcome looked = read(f.input, true);
    if (!looked.recording)
        return 0;
    const Outcome whole = read(f.input, false);
    FUZZ_CHECK(whole.error == looked.error);
    FUZZ_CHECK(whole.wall_start == looked.wall_start && same_events(whole.events, looked.events));
    if (!whole.error.empty()) {
        check_names_a_line(whole.error, f.input, text);
        return 0;
    }

    // The start time's text is the one the writer gives for it: the reader
    // takes no other spelling of a time.
    std::string header = text.substr(0, text.find('\n'));
    if (!header.empty() && header.back() == '\r')
        header.pop_back();
    const std::string written_time = " start " + tool::iso8601(whole.wall_start) +
                                     (whole.link.empty() ? "" : " link " + whole.link);
    if (header.size() < written_time.size() ||
        header.compare(header.size() - written_time.size(), std::string::npos, written_time) != 0) {
        std::fprintf(stderr, "start time read as%s from: %s\n", written_time.c_str() + 6,
                     header.c_str());
        FUZZ_CHECK(false);
    }

    {
        tool::RecordingWriter writer(f.written, whole.wall_start, whole.link);
        for (const RecordedEvent &e : whole.events)
            writer.add(e.micros, e.direction, e.bytes.data(), e.bytes.size());
        writer.close();
    }
    const Outcome again = read(f.written, true);
    if (!again.error.empty())
        std::fprintf(stderr, "the writer's file is refused: %s\n", again.error.c_str());
    FUZZ_CHECK(again.recording && again.error.empty());
    FUZZ_CHECK(again.wall_start == whole.wall_start && again.link == whole.link);
    FUZZ_CHECK(same_events(again.events, whole.events));
    return 0;
}
