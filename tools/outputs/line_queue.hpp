// Lines on standard output through a bounded queue, for the monitor's lines
// and listen's: the reading thread adds items, the writer takes a batch at a
// time, makes their lines, writes them and flushes once. An output that
// falls so far behind that the queue is full loses the items past it,
// counted; the reading thread never waits on it.
#ifndef ZORVANE_TOOLS_LINE_QUEUE_HPP
#define ZORVANE_TOOLS_LINE_QUEUE_HPP

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "outputs/stdout_output.hpp"
#include "streams/output.hpp"

namespace tool {

template <typename Item> class LineQueue : public StdoutWriter {
public:
    // At most `capacity` (in the items' cost) held, `batch` items taken at
    // a time.
    LineQueue(std::size_t capacity, std::size_t batch) : capacity_(capacity), batch_(batch) {}

    // False when the queue is full and the item is dropped.
    bool add(Item item)
    {
        const std::size_t c = cost(item);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_ + c > capacity_) {
                ++dropped_;
                return false;
            }
            held_ += c;
            queue_.push_back(std::move(item));
        }
        wake_.notify_one();
        return true;
    }

    unsigned long long dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

    // Items not written whole, once `taken` bytes of the output have gone
    // out: those queued, and those taken by the writer whose line ends past
    // what went out (still in the buffer, or in a write that never ended).
    unsigned long long unwritten(unsigned long long taken) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto gone = std::upper_bound(line_ends_.begin(), line_ends_.end(), taken);
        return queue_.size() + static_cast<unsigned long long>(line_ends_.end() - gone);
    }

protected:
    // Written once, before the first line.
    virtual std::string header() const = 0;
    virtual void append_line(std::string &lines, const Item &item) const = 0;
    // What an item takes of the capacity.
    virtual std::size_t cost(const Item &) const { return 1; }

private:
    void write_all() override
    {
        write_out(header());
        std::vector<Item> batch;
        std::vector<unsigned long long> ends;
        std::string lines;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (queue_.empty())
                    return; // closed, and all written
                const std::size_t n = std::min(queue_.size(), batch_);
                batch.clear();
                for (std::size_t k = 0; k < n; ++k) {
                    held_ -= cost(queue_.front());
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                line_ends_.assign(n, NOT_YET); // in hand, not written
            }
            // Each line's end in the output, so that the items not written
            // can be told from the bytes that went out.
            lines.clear();
            ends.clear();
            for (const auto &item : batch) {
                append_line(lines, item);
                ends.push_back(output_bytes_given() + lines.size());
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                line_ends_ = ends;
            }
            write_out(lines);
            flush_out();
        }
    }

    static constexpr unsigned long long NOT_YET = ~0ULL;

    const std::size_t capacity_;
    const std::size_t batch_;
    std::deque<Item> queue_; // under mutex_, as the rest
    std::size_t held_ = 0;
    unsigned long long dropped_ = 0;
    // Where the lines of the items last taken end in the output (as counted
    // by output_bytes_given), in order; NOT_YET before they are made.
    std::vector<unsigned long long> line_ends_;
};

} // namespace tool

#endif
