#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/base/secret.h"

namespace core {

// One piece of a stream on its way from the first stage to the second.
struct Slice {
    std::uint8_t* data = nullptr;  // room for the pipeline's slice capacity
    std::size_t size = 0;
    bool last = false;  // the stream's final piece
};

// Starts the second stage's thread; throws (std::system_error, std::bad_alloc)
// when it cannot.
using StartThread = std::function<std::jthread(std::function<void(std::stop_token)>)>;
std::jthread start_thread(std::function<void(std::stop_token)> body);

// Two stages of a job on two cores, joined by a small ring of cache-sized
// slices: the caller's thread fills slices, a second thread consumes them in
// order. Without a second thread (it could not start) the slices are consumed
// on the caller's thread as they are handed over, with the same results.
//
// A failure of the consumer is kept, never thrown at the producer on its own:
// from then on slices handed over are dropped unread, so the producer never
// waits, and decides itself whether to go on (check(), consumer_failed()).
// Destroying the pipeline stops the consumer and joins it, so no thread
// outlives the job that made it.
class SlicePipeline {
  public:
    using Consume = std::function<void(Slice&)>;
    SlicePipeline(std::size_t slices, std::size_t slice_capacity, Consume consume,
                  const StartThread& start = start_thread);
    // The slices in memory the caller chose (see memory_size()): as many as
    // it holds of `slice_capacity`, rounded up to a cache line; at least two.
    SlicePipeline(SecretBytes memory, std::size_t slice_capacity, Consume consume,
                  const StartThread& start = start_thread);
    // The memory for `slices` slices (at least two) of `slice_capacity`.
    static std::size_t memory_size(std::size_t slices, std::size_t slice_capacity);
    ~SlicePipeline();
    SlicePipeline(const SlicePipeline&) = delete;
    SlicePipeline& operator=(const SlicePipeline&) = delete;

    bool threaded() const { return worker_.joinable(); }
    // The slice to fill next, emptied; waits while every slice is in use.
    Slice& next_free();
    // Hands the slice from next_free() over to the consumer.
    void hand_over();
    bool consumer_failed() const;
    // Rethrows the consumer's failure, if there is one.
    void check() const;
    // Waits until every slice handed over is consumed, ends the consumer's
    // thread and rethrows its failure.
    void finish();

  private:
    void run_consumer();
    void consume_one(Slice& slice) noexcept;
    void stop() noexcept;
    // The producer that waits is woken once half the ring is free; the
    // consumer once a few slices are ready, so that when the producer is the
    // slower stage, what is left for the consumer after the producer's last
    // slice is little (half the ring of 16 MiB was 10 ms of work).
    std::size_t batch() const { return (slices_.size() + 1) / 2; }
    std::size_t consumer_batch() const { return std::min<std::size_t>(batch(), 8); }

    SecretBytes memory_;  // the file's bytes pass through it: wiped when it goes
    std::vector<Slice> slices_;
    Consume consume_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;   // the oldest slice not yet consumed
    std::size_t count_ = 0;  // slices handed over and not yet consumed (or being consumed)
    bool closing_ = false;   // no more slices will come
    bool stopping_ = false;  // drop what is left and end
    bool producer_waits_ = false;
    bool consumer_waits_ = false;
    std::exception_ptr failure_;
    std::jthread worker_;  // last: it starts once everything above exists
};

}  // namespace core
