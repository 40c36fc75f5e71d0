#pragma once
// Decoding tests of carved candidates on a few worker threads, while the scan walks on. The
// scan takes each result back when it needs it, in its own order; a job it no longer needs is
// dropped, and abandoned when it is already running.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/carve/decode.hpp"
#include "core/carve/walkers.hpp"

namespace qm::carve {

class DecodePool {
public:
    using Ticket = std::size_t;

    // At most `threads` workers, started as work arrives, and at most `capacity` jobs held at
    // once. With no worker (or none that could be started) every job runs in `await`.
    DecodePool(Bytes buf, std::int64_t min_side, std::uint64_t max_pixels, std::size_t threads, std::size_t capacity);
    // Abandons what is still running and waits for the workers: none outlives the buffer.
    ~DecodePool();
    DecodePool(const DecodePool&) = delete;
    DecodePool& operator=(const DecodePool&) = delete;

    // Jobs held, finished or not, including abandoned ones still running.
    std::size_t held() const;
    // Queues the decoding test of [offset, end); `urgent` puts it ahead of every queued job.
    // At most `capacity` jobs may be held.
    Ticket submit(std::size_t offset, std::size_t end, bool urgent);
    // The result is no longer wanted.
    void drop(Ticket ticket);
    bool ready(Ticket ticket) const;
    // Returns once `ticket` has finished or another job has (so that there may be room for
    // more). A job that no worker has started yet runs here, on the caller's thread.
    void await(Ticket ticket);
    // The result of a finished job, which is then let go; rethrows what its decoding threw.
    std::optional<Dims> take(Ticket ticket);

private:
    enum class State { Free, Queued, Running, Done };

    struct Job {
        std::size_t offset = 0;
        std::size_t end = 0;
        State state = State::Free;
        bool wanted = false;
        std::atomic<bool> abandon{false};
        std::optional<Dims> result;
        std::exception_ptr error;
    };

    void work();
    // Runs the job with the lock released; the lock is held again on return.
    void run(Job& job, std::unique_lock<std::mutex>& lock);
    void release(Ticket ticket);
    void remove_from_queue(Ticket ticket);

    const Bytes buf_;
    const std::int64_t min_side_;
    const std::uint64_t max_pixels_;
    const std::size_t max_threads_;

    mutable std::mutex mutex_;
    std::condition_variable work_to_do_;
    std::condition_variable job_finished_;
    std::vector<Job> jobs_;
    std::vector<Ticket> free_;
    std::deque<Ticket> queue_;
    std::uint64_t finished_ = 0;  // jobs finished so far, so that `await` sees any of them end
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qm::carve
