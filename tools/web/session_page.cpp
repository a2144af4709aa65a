/*
 * Builds a recorded session's page by appending JSON text as frames and gaps come in, so that
 * html() only joins the pieces and hands them to session_page. rows_ and gaps_ hold array elements
 * without the outer brackets, which html() adds.
 */
#include "web/session_page.hpp"

#include <algorithm>
#include <cstdio>

#include "web/web_page.hpp"

namespace tool {

namespace {

void append_words(std::string &out, const std::uint16_t *words, std::size_t n)
{
    out += '[';
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0)
            out += ',';
        out += std::to_string(words[k]);
    }
    out += ']';
}

} // namespace

// When not null, `values` must point to 7 words and `table` to 32.
void SessionPage::add(double seconds, const std::uint16_t *values, const std::uint16_t *table)
{
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", seconds);
    if (frames_ > 0)
        rows_ += ",\n";
    rows_ += '[';
    rows_ += time;
    rows_ += ',';
    if (values)
        append_words(rows_, values, 7);
    else
        rows_ += "null";
    rows_ += ',';
    // A table the same as the last is left out: the page keeps the last.
    if (table && (!have_table_ || !std::equal(table_.begin(), table_.end(), table))) {
        // have_table_ matters because table_ starts as zeros: without it a first table of 32 zeros
        // would pass for unchanged and be written as null.
        append_words(rows_, table, 32);
        std::copy(table, table + 32, table_.begin());
        have_table_ = true;
    } else {
        rows_ += "null";
    }
    rows_ += ']';
    ++frames_;
}

void SessionPage::add_gap(std::size_t after, double from, double to, const std::string &label)
{
    char place[96];
    std::snprintf(place, sizeof place, "{\"after\":%zu,\"from\":%.6f,\"to\":%.6f,\"label\":", after,
                  from, to);
    if (!gaps_.empty())
        gaps_ += ',';
    gaps_ += place;
    gaps_ += json_string(label);
    gaps_ += '}';
}

std::string SessionPage::html(const std::string &title, const std::string &x_label) const
{
    // gaps_ and rows_ are JSON already, so only the two plain texts go through json_string.
    return session_page("{\"title\":" + json_string(title) +
                        ",\"x_label\":" + json_string(x_label) + ",\"gaps\":[" + gaps_ +
                        "],\"frames\":[\n" + rows_ + "]}");
}

} // namespace tool
