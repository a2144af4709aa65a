// The reading thread only appends each frame's line to the view's ring; the
// view's own thread serves every client from it.
#include "outputs/web_output.hpp"

#include "formats/timestamps.hpp"
#include "web/web_page.hpp"
#include "web/web_view.hpp"

namespace tool {

namespace {

class WebOutput : public FrameOutput {
public:
    explicit WebOutput(const WebAddress &address) : view_(address) {}

    void frame(const FrameStamp &stamp, const FrameReader &frames, Clock::time_point) override
    {
        view_.frame(stamp, frames);
    }

    // Shown on the page; stderr still has it.
    bool notice(const std::string &text) override
    {
        view_.notice(text);
        return false;
    }

    void dropped_total(unsigned long long frames) override { view_.dropped(frames); }

    void end() override { view_.end(); }

private:
    WebView view_;
};

} // namespace

std::unique_ptr<FrameOutput> make_web_output(const WebAddress &address, const std::string &port,
                                             unsigned baud)
{
    describe_live_page(port, baud, iso8601(wall_clock_micros()));
    return std::make_unique<WebOutput>(address);
}

} // namespace tool
