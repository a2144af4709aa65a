// plot -o FILE.html: a whole session as the web view's page, in one file
// with everything inline. Every frame is kept (a row each), so the page
// zooms down to single frames; a table is written only where it changed.
#ifndef ZORVANE_TOOLS_SESSION_PAGE_HPP
#define ZORVANE_TOOLS_SESSION_PAGE_HPP

#include <array>
#include <cstdint>
#include <string>

namespace tool {

class SessionPage {
public:
    // One frame at `seconds`; a null record is one no frame has filled yet.
    void add(double seconds, const std::uint16_t *values, const std::uint16_t *table);

    // A gap after frame `after` (counted from 0), between the times `from`
    // and `to`: the page breaks its lines there and says what it was.
    void add_gap(std::size_t after, double from, double to, const std::string &label);

    std::size_t frames() const { return frames_; }

    // The whole page. `x_label` names the horizontal axis.
    std::string html(const std::string &title, const std::string &x_label) const;

private:
    std::string rows_;
    std::string gaps_;
    std::size_t frames_ = 0;
    bool have_table_ = false;
    std::array<std::uint16_t, 32> table_{};
};

} // namespace tool

#endif
