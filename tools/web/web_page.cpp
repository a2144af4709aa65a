#include "web/web_page.hpp"

#include <nlohmann/json.hpp>

namespace tool {

namespace {

std::string replaced(std::string text, const std::string &mark, const std::string &with)
{
    const std::size_t at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), with);
    return text;
}

// Inside a <script> element only "</" could end it early.
std::string script_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        out += text[k];
        if (text[k] == '<' && k + 1 < text.size() && text[k + 1] == '/')
            out += "\\";
    }
    return out;
}

} // namespace

std::string json_string(const std::string &text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string live_page()
{
    return replaced(std::string(page_html()), "<!--zorvane:assets-->",
                    "<link rel=\"stylesheet\" href=\"/dygraph.css\">\n"
                    "<script src=\"/dygraph.js\"></script>");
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
