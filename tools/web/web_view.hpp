// monitor --web: the frames the monitor decodes, served while it runs as a
// page at / and a stream of Server-Sent Events at /frames.
//
//   id: 42
//   data: {"number":42,"time":0.84,...}      one event per frame, its JSON line
//
//   event: status                            every 250 ms: counts and notice
//   data: {"frames":42,"per_second":50.0,"dropped":0,"since_frame":0.01,"notice":""}
//
//   event: lost                              frames this client missed
//   data: {"frames":17}
//
//   event: end                               the monitor has ended
//   data: {"frames":42,"dropped":0}
//
// The reading thread only appends each frame's line to a bounded ring; one
// thread of the view's own serves every connection, each stream taking from
// the ring at its client's pace. A client that falls behind the ring, or
// reconnects with a Last-Event-ID the ring no longer holds, is told how many
// frames it lost and goes on from the oldest held.
//
// What any client may cost is bounded before anything it sends is read: a
// request's line and headers 8 KiB, arriving within 3 s; no body is ever
// read; an error answer closes the connection; 32 connections, half-open
// ones included (a new one takes the place of the longest waiting for its
// request, or is answered 503 at once); a write taken nothing of for 2 s
// ends its connection. So a stop ends the view within END_GRACE (2 s)
// whatever its clients do.
#ifndef ZORVANE_TOOLS_WEB_VIEW_HPP
#define ZORVANE_TOOLS_WEB_VIEW_HPP

#include <memory>
#include <string>

#include "formats/frame_lines.hpp"
#include "web/web_address.hpp"

namespace tool {

class FrameReader;

class WebView {
public:
    // Listens at once: a taken port or a bad address throws Failure here,
    // before anything is asked of the device. Says on stderr where the page
    // is (and, off loopback, who can watch).
    explicit WebView(const WebAddress &address);
    ~WebView();

    WebView(const WebView &) = delete;
    WebView &operator=(const WebView &) = delete;

    // From the reading thread; never waits on a client.
    void frame(const FrameStamp &stamp, const FrameReader &frames);
    void notice(const std::string &text); // empty: none any more
    void dropped(unsigned long long frames);

    // The monitor has ended: each client is told, given a moment to read it,
    // and the server stops.
    void end();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tool

#endif
