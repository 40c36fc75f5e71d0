/*
 * Runs decoding tests in a fixed table of job slots, where a ticket is a slot's index. A slot goes
 * from free to queued to running to done, and returns to the free list through take or drop. One
 * mutex guards the slots, the queue and the counters, and is let go while a job decodes. Workers
 * start on demand in submit and share run with await, so a queued job is decoded by whichever
 * thread removes it from the queue first.
 */
#include "core/carve/decode_pool.hpp"

#include <algorithm>
#include <system_error>

namespace qm::carve {

DecodePool::DecodePool(Bytes buf, std::int64_t min_side, std::uint64_t max_pixels, std::size_t threads,
                       std::size_t capacity)
    : buf_(buf), min_side_(min_side), max_pixels_(max_pixels), max_threads_(threads), jobs_(capacity) {
    free_.reserve(capacity);
    // Descending, so that ticket 0 is handed out first. The room reserved above lets release push
    // a ticket back without allocating.
    for (Ticket t = capacity; t-- > 0;) free_.push_back(t);
    threads_.reserve(threads);
}

DecodePool::~DecodePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Queued jobs need no flag: a worker tests stopping_ before it takes one.
        for (Job& job : jobs_)
            if (job.state == State::Running) job.abandon.store(true, std::memory_order_relaxed);
    }
    work_to_do_.notify_all();
    for (std::thread& t : threads_) t.join();
}

std::size_t DecodePool::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() - free_.size();
}

DecodePool::Ticket DecodePool::submit(std::size_t offset, std::size_t end, bool urgent) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Ticket ticket = free_.back();
    free_.pop_back();
    Job& job = jobs_[ticket];
    job.offset = offset;
    job.end = end;
    job.state = State::Queued;
    job.wanted = true;
    if (urgent) queue_.push_front(ticket);
    else queue_.push_back(ticket);
    // A woken worker counts as idle until it holds the lock again, but its job is still queued
    // too, so the two balance. With one idle worker, a second queued job starts another thread.
    if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back(&DecodePool::work, this);
        } catch (const std::system_error&) {
            // No more threads to be had: the jobs wait for the running workers, or for await.
        }
    }
    work_to_do_.notify_one();
    return ticket;
}

void DecodePool::drop(Ticket ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    Job& job = jobs_[ticket];
    switch (job.state) {
        case State::Queued:
            remove_from_queue(ticket);
            release(ticket);
            break;
        case State::Running:  // the worker lets go of it when it stops
            job.wanted = false;
            job.abandon.store(true, std::memory_order_relaxed);
            break;
        case State::Done: release(ticket); break;
        case State::Free: break;
    }
}

bool DecodePool::ready(Ticket ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_[ticket].state == State::Done;
}

void DecodePool::await(Ticket ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    Job& job = jobs_[ticket];
    if (job.state == State::Queued) {
        remove_from_queue(ticket);
        run(job, lock);
    } else if (job.state == State::Running) {
        // The count may go from 7 to 8 through another job, so the caller must ask ready() again.
        const std::uint64_t seen = finished_;
        job_finished_.wait(lock, [&] { return finished_ != seen; });
    }
}

std::optional<Dims> DecodePool::take(Ticket ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    Job& job = jobs_[ticket];
    // Copied out first, because release clears the slot and a later submit may reuse it.
    const std::optional<Dims> result = job.result;
    const std::exception_ptr error = job.error;
    release(ticket);
    lock.unlock();
    if (error) std::rethrow_exception(error);
    return result;
}

void DecodePool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        work_to_do_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        const Ticket ticket = queue_.front();
        queue_.pop_front();
        run(jobs_[ticket], lock);
    }
}

void DecodePool::run(Job& job, std::unique_lock<std::mutex>& lock) {
    job.state = State::Running;
    const std::uint8_t* data = buf_.data + job.offset;
    const std::size_t size = job.end - job.offset;
    lock.unlock();
    std::optional<Dims> result;
    std::exception_ptr error;
    try {
        result = decodes(data, size, min_side_, max_pixels_, &job.abandon);
    } catch (...) {  // out of memory: the scan's thread rethrows it if it wants the result
        error = std::current_exception();
    }
    lock.lock();
    // drop may have run during the decoding; the slot is then freed here, its ticket recovered
    // from its position in jobs_.
    if (job.wanted) {
        job.state = State::Done;
        job.result = result;
        job.error = error;
    } else {
        release(static_cast<Ticket>(&job - jobs_.data()));
    }
    ++finished_;
    job_finished_.notify_all();
}

void DecodePool::release(Ticket ticket) {
    Job& job = jobs_[ticket];
    job.state = State::Free;
    job.wanted = false;
    // Left set, the flag would abandon the next job given this slot.
    job.abandon.store(false, std::memory_order_relaxed);
    job.result.reset();
    job.error = nullptr;
    free_.push_back(ticket);
}

// Callers hold the mutex and have seen the state Queued, so the search finds the ticket; erasing
// at end() would be undefined.
void DecodePool::remove_from_queue(Ticket ticket) { queue_.erase(std::find(queue_.begin(), queue_.end(), ticket)); }

}  // namespace qm::carve
