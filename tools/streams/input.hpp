// A command's input: a file or standard input, read as it comes, so a pipe
// or a port that stays open is handled as it arrives rather than at its end.
#ifndef ZORVANE_TOOLS_INPUT_HPP
#define ZORVANE_TOOLS_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tool {

class Input {
public:
    // "-" (or empty) is standard input. Throws Failure with the reason.
    explicit Input(const std::string &path);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // What is there, up to `size` bytes, waiting for at least one; 0 at the
    // end. Throws Failure with the reason (a directory, an I/O error).
    std::size_t read(std::uint8_t *data, std::size_t size);

    // The next line without its newline (a last line may lack one); false at
    // the end. Lines longer than max_line are a Failure.
    bool read_line(std::string &line, std::size_t max_line = 1 << 20);

    // Waits up to timeout_ms for something to read (or the end). False on
    // timeout or when a signal arrives.
    bool wait(int timeout_ms);

    const std::string &name() const { return name_; }
    bool is_stdin() const { return stdin_; }

    // Whether the input is a terminal (a serial port, or the console).
    bool is_terminal() const;

    // Whether the input is a file on disk, whose bytes were all there before
    // they were read: the time of a read says nothing about them.
    bool is_file() const;

    // Makes a terminal input pass every byte as it comes (no line editing, no
    // echo, CR and DEL as they are), until the Input is destroyed, which puts
    // the settings back. Where the terminal is the one the user types at,
    // Ctrl-C still stops. Does nothing for other inputs.
    void make_raw();

private:
    struct Saved;      // the terminal's settings before make_raw()
    struct Background; // a reader thread, where the platform cannot wait on the input
    std::string name_;
    int fd_ = -1;
    std::shared_ptr<Background> background_;
    std::string pending_; // read but not yet returned as a line
    bool ended_ = false;
    bool stdin_ = false;
    std::unique_ptr<Saved> saved_;
};

} // namespace tool

#endif
