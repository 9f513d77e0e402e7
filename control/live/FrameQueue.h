// Frames handed from one real-time callback to another that runs on a clock of its own (the
// voice to a monitor output). One producer, one consumer, no lock; the memory is taken once, at
// construction. drop() belongs to the consumer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace control {

class FrameQueue {
public:
    explicit FrameQueue(std::size_t capacityFrames) : data(capacityFrames, 0.0f) {}
    std::size_t size() const { return head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire); }
    // What does not fit is left out; returns the frames kept.
    std::size_t push(const float* x, std::size_t n) {
        const std::size_t h = head.load(std::memory_order_relaxed);
        n = std::min(n, data.size() - (h - tail.load(std::memory_order_acquire)));
        for (std::size_t i = 0; i < n; ++i) data[(h + i) % data.size()] = x[i];
        head.store(h + n, std::memory_order_release);
        return n;
    }
    std::size_t pop(float* x, std::size_t n) {
        const std::size_t t = tail.load(std::memory_order_relaxed);
        n = std::min(n, head.load(std::memory_order_acquire) - t);
        for (std::size_t i = 0; i < n; ++i) x[i] = data[(t + i) % data.size()];
        tail.store(t + n, std::memory_order_release);
        return n;
    }
    void drop(std::size_t n) { tail.fetch_add(std::min(n, size()), std::memory_order_acq_rel); }
    // The consumer's side of a bounded delay: once two of its `frames` periods and `slack` have
    // gathered, all but one period and `slack` are dropped; then `frames` frames out, silence
    // where there were none. `slack` covers a producer whose period is longer than the consumer's.
    void popBounded(float* x, std::size_t frames, std::size_t slack = 0) {
        const std::size_t waiting = size();
        if (waiting >= 2 * frames + slack) drop(waiting - frames - slack);
        const std::size_t got = pop(x, frames);
        std::fill(x + got, x + frames, 0.0f);
    }

private:
    std::vector<float> data;
    std::atomic<std::size_t> head{0};
    std::atomic<std::size_t> tail{0};
};

}  // namespace control
