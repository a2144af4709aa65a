// The Windows build has no web server yet: Debian ships cpp-httplib as a
// compiled library for Linux only, and its header alone cannot be built
// for Windows. --web says so rather than running without what was asked.
#include "errors.hpp"
#include "web/web_view.hpp"

namespace tool {

struct WebView::Impl {};

WebView::WebView(const WebAddress &)
{
    throw Failure("--web is not available in this Windows build: it has no web server");
}

WebView::~WebView() = default;
void WebView::frame(const FrameStamp &, const FrameReader &) {}
void WebView::notice(const std::string &) {}
void WebView::dropped(unsigned long long) {}
void WebView::end() {}

} // namespace tool
