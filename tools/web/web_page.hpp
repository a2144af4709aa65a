// The page of the web view, and what it is built from: the page itself
// (page.html) and the charting library, both built into the tool
// (web_assets.cpp is generated at configure time from the files), so it is
// served, and written, with no network and no file read at run time.
#ifndef ZORVANE_TOOLS_WEB_PAGE_HPP
#define ZORVANE_TOOLS_WEB_PAGE_HPP

#include <string>
#include <string_view>

namespace tool {

std::string_view page_html();   // web_assets.cpp
std::string_view lab_html();    // web_assets.cpp
std::string_view dygraph_js();  // web_assets.cpp
std::string_view dygraph_css(); // web_assets.cpp

// `text` as a JSON string, any byte that is not UTF-8 made U+FFFD, so a
// port's or a file's name can never make an event or a page invalid.
std::string json_string(const std::string &text);

// What the live page's header says: the port, its baud and when the
// monitor started (ISO 8601 UTC). Set once, before the web view serves.
void describe_live_page(const std::string &port, unsigned long baud, const std::string &started);

// The live page: it loads /dygraph.js and /dygraph.css and follows /frames.
std::string live_page();

// listen --web: the lab's page of tiles (lab.html), which follows /lab.
std::string lab_page();

// A rig's chart: the live page, named for the rig, following `frames` (a
// path of the view's, plain ASCII).
std::string rig_page(const std::string &rig, const std::string &frames);

// A recorded session as one file with everything inline. `session` is a
// JSON object: {"title":..., "x_label":..., "frames":[[time, values|null,
// table|null], ...]}, a table given only where it changed.
std::string session_page(const std::string &session);

} // namespace tool

#endif
