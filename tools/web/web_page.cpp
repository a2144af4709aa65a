/*
 * Fills the built-in page by replacing two marker comments: one with the charting library, the
 * other with a script that sets MONITOR for a live page or SESSION for a recorded one. Served
 * pages link the library by path, while a session's page carries its text inline. Texts become
 * JSON through json_string, and the finished object goes through script_safe before it enters the
 * script.
 */
#include "web/web_page.hpp"

#include <nlohmann/json.hpp>

namespace tool {

namespace {

// Changes the first `mark` only; a text without it comes back unchanged.
std::string replaced(std::string text, const std::string &mark, const std::string &with)
{
    const std::size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), with);
    return text;
}

// JSON made safe inside a <script> element: not only "</script>" ends one
// early, "<!--" followed by "<script" makes the parser swallow the page's
// own script, so every '<' is written \u003c (JSON has '<' only in its
// strings). U+2028 and U+2029 are escaped too: older scripts took them as
// line ends inside a string.
std::string script_safe(std::string_view json)
{
    std::string out;
    out.reserve(json.size());
    for (std::size_t k = 0; k < json.size(); ++k) {
        if (json[k] == '<') {
            out += "\\u003c";
        } else if (json.compare(k, 3, "\xE2\x80\xA8") == 0 ||
                   json.compare(k, 3, "\xE2\x80\xA9") == 0) {
            // The third byte alone tells the two apart. Near the end of `json` compare() sees
            // fewer than 3 bytes and cannot match, so json[k + 2] is in range here.
            out += json[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // With the loop's own ++k this passes all three bytes.
            k += 2;
        } else {
            out += json[k];
        }
    }
    return out;
}

std::string &monitor_description()
{
    static std::string about;
    return about;
}

} // namespace

std::string json_string(const std::string &text)
{
    // The `false` keeps non-ASCII text as UTF-8, so U+2028 can still be in the result and is left
    // to script_safe.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void describe_live_page(const std::string &port, unsigned long baud, const std::string &started)
{
    monitor_description() = "{\"port\":" + json_string(port) + ",\"baud\":" + std::to_string(baud) +
                            ",\"started\":" + json_string(started) + "}";
}

std::string live_page()
{
    std::string page = replaced(std::string(page_html()), "<!--zorvane:assets-->",
                                "<link rel=\"stylesheet\" href=\"/dygraph.css\">\n"
                                "<script src=\"/dygraph.js\"></script>");
    // With no description set, the session mark stays in the page as an HTML comment and no
    // MONITOR is written.
    if (monitor_description().empty())
        return page;
    return replaced(page, "<!--zorvane:session-->",
                    "<script>\nvar MONITOR = " + script_safe(monitor_description()) +
                        ";\n</script>");
}

std::string lab_page() { return std::string(lab_html()); }

std::string rig_page(const std::string &rig, const std::string &frames)
{
    std::string page = replaced(std::string(page_html()), "<!--zorvane:assets-->",
                                "<link rel=\"stylesheet\" href=\"/dygraph.css\">\n"
                                "<script src=\"/dygraph.js\"></script>");
    const std::string about =
        "{\"rig\":" + json_string(rig) + ",\"frames\":" + json_string(frames) + ",\"lab\":\"/\"}";
    return replaced(page, "<!--zorvane:session-->",
                    "<script>\nvar MONITOR = " + script_safe(about) + ";\n</script>");
}

std::string session_page(const std::string &session)
{
    std::string page =
        replaced(std::string(page_html()), "<!--zorvane:assets-->",
                 "<style>\n" + std::string(dygraph_css()) + "\n</style>\n<script>\n" +
                     std::string(dygraph_js()) + "\n</script>");
    return replaced(page, "<!--zorvane:session-->",
                    "<script>\nvar SESSION = " + script_safe(session) + ";\n</script>");
}

} // namespace tool
