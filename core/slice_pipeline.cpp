/*
 * Passes slices of one memory block through a ring, in order, from the calling thread to a
 * consumer thread. The caller fills the slice from next_free(), gives it on with hand_over(), and
 * ends with finish(), which waits for the rest and rethrows what the consumer threw. The ring's
 * position, the flags and the failure are shared under mutex_, and changed_ wakes either side.
 * Where no thread could be started, hand_over() consumes the slice itself.
 */
#include "slice_pipeline.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace core {

std::jthread start_thread(std::function<void(std::stop_token)> body) {
    return std::jthread(std::move(body));
}

namespace {

constexpr std::size_t kCacheLine = 64;

// Rounds up to whole cache lines: 100 bytes give 128, and 0 give 64, so that the constructor never
// divides by a zero stride.
std::size_t slice_stride(std::size_t slice_capacity) {
    return (std::max<std::size_t>(slice_capacity, 1) + kCacheLine - 1) / kCacheLine * kCacheLine;
}

}  // namespace

std::size_t SlicePipeline::memory_size(std::size_t slices, std::size_t slice_capacity) {
    return std::max<std::size_t>(slices, 2) * slice_stride(slice_capacity);
}

SlicePipeline::SlicePipeline(std::size_t slices, std::size_t slice_capacity, Consume consume,
                             const StartThread& start)
    : SlicePipeline(SecretBytes::unfilled(memory_size(slices, slice_capacity)), slice_capacity,
                    std::move(consume), start) {}

SlicePipeline::SlicePipeline(SecretBytes memory, std::size_t slice_capacity, Consume consume,
                             const StartThread& start)
    : memory_(std::move(memory)), consume_(std::move(consume)) {
    const std::size_t stride = slice_stride(slice_capacity);
    if (memory_.size() < 2 * stride) throw std::invalid_argument("a pipeline needs two slices");
    slices_.resize(memory_.size() / stride);
    for (std::size_t i = 0; i < slices_.size(); ++i) slices_[i].data = memory_.data() + i * stride;
    try {
        worker_ = start([this](std::stop_token) { run_consumer(); });
    } catch (const std::system_error&) {
        // No second thread: the work is the same on one.
    } catch (const std::bad_alloc&) {
    }
}

SlicePipeline::~SlicePipeline() { stop(); }

// Slices still queued are dropped, whereas finish() lets them drain.
void SlicePipeline::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

Slice& SlicePipeline::next_free() {
    std::unique_lock lock(mutex_);
    if (count_ == slices_.size()) {
        producer_waits_ = true;
        changed_.wait(lock, [&] { return count_ + batch() <= slices_.size(); });
        producer_waits_ = false;
    }
    // The slice is not counted before hand_over(), so the consumer leaves it alone, and a second
    // call without a hand-over returns the same one. With 8 slices, head_ 6 and count_ 3, it is
    // slice 1.
    Slice& slice = slices_[(head_ + count_) % slices_.size()];
    slice.size = 0;
    slice.last = false;
    return slice;
}

void SlicePipeline::hand_over() {
    if (!threaded()) {
        consume_one(slices_[head_]);
        return;
    }
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        ++count_;
        wake = consumer_waits_ && count_ >= consumer_batch();
    }
    // A stage that sleeps is woken only once several slices are ready for
    // it: a wake-up is a system call, and the ring turns over thousands of
    // times per GiB.
    if (wake) changed_.notify_all();
}

bool SlicePipeline::consumer_failed() const {
    const std::lock_guard lock(mutex_);
    return failure_ != nullptr;
}

void SlicePipeline::check() const {
    const std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

void SlicePipeline::finish() {
    {
        // Set under the lock: otherwise the consumer could test its condition, miss the
        // notification and sleep on while join() waits for it.
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    check();
}

void SlicePipeline::consume_one(Slice& slice) noexcept {
    {
        const std::lock_guard lock(mutex_);
        // After a failure the remaining slices still leave the ring, unconsumed, so that a
        // producer waiting for room is not stuck.
        if (failure_) return;
    }
    try {
        consume_(slice);
    } catch (...) {
        const std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
}

void SlicePipeline::run_consumer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (count_ == 0 && !closing_ && !stopping_) {
            consumer_waits_ = true;
            changed_.wait(lock,
                          [&] { return count_ >= consumer_batch() || closing_ || stopping_; });
            consumer_waits_ = false;
        }
        if (stopping_ || count_ == 0) return;  // stopped, or closed and drained
        Slice& slice = slices_[head_];
        // The slice stays in count_ while it is consumed unlocked, so next_free() cannot give it
        // out for refilling.
        lock.unlock();
        consume_one(slice);
        lock.lock();
        head_ = (head_ + 1) % slices_.size();
        --count_;
        if (producer_waits_ && count_ + batch() <= slices_.size()) changed_.notify_all();
    }
}

}  // namespace core
