#include "core/carve/scan.hpp"

#include <algorithm>
#include <deque>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "core/carve/decode_pool.hpp"

namespace qm::carve {

namespace {

struct Signature {
    const std::uint8_t* bytes;
    std::size_t size;
};

constexpr Signature kSignatures[2] = {{kJpegSignature, sizeof kJpegSignature}, {kPngSignature, sizeof kPngSignature}};

// Threads are bounded whatever the machine: past this, memory bandwidth rather than cores
// limits the decoding, and each thread holds a decoder's working memory.
constexpr std::size_t kMaxWorkers = 16;
// Decoding tests queued per worker, so that none runs dry while the scan walks a long picture.
constexpr std::size_t kJobsPerWorker = 4;
// Candidates found beyond the one being committed. Bounds the memory of a buffer dense with
// signatures behind one slow picture.
constexpr std::size_t kMaxAhead = 4096;

// One candidate from the moment it is found until it is committed.
struct Pending {
    std::uint64_t n;
    Candidate c;
    // A walk made ahead of its turn, with an allowance of `allowed` steps, spent `spent` of
    // them, or allowed + 1 when it ran out; `end` is kNone then.
    bool walked = false;
    std::int64_t allowed = 0;
    std::int64_t spent = 0;
    std::size_t end = kNone;
    bool has_ticket = false;
    DecodePool::Ticket ticket = 0;
};

// Commits the candidates one by one in file order, exactly as a scan that walks and decodes
// each in turn would: the check before every kCheckEvery-th, the budget test, the test against
// the last kept picture's end, the walk's cost, the decoding test. While the candidate being
// committed waits for its decoding, the candidates after it are walked, and the decoding of
// those that have an end is queued. Their walks spend from what the budget would hold if every
// walk made before them were charged, so that walking ahead never does more than the budget
// allows. A walk is charged only in its turn, and made again then if it ran out of an
// allowance smaller than what is left.
class Scanner {
public:
    Scanner(Bytes buf, std::int64_t min_side, std::int64_t max_steps, ScanSink& sink, std::uint64_t max_pixels,
            std::size_t workers)
        : buf_(buf),
          sink_(sink),
          budget_{max_steps},
          max_jobs_ahead_(workers * kJobsPerWorker),
          pool_(buf, min_side, max_pixels, workers, max_jobs_ahead_ + 1) {}

    void run() {
        for (;;) {
            if (ahead_.empty() && !find_next()) return;
            Pending& head = ahead_.front();
            if (!head_begun_) {
                head_begun_ = true;
                if (head.n % kCheckEvery == 0) sink_.check();
                if (budget_.left <= 0) return;
                steps_ahead_ -= head.spent;
                if (head.c.offset < covered_until_ || !charge(head)) {
                    retire();
                    continue;
                }
                if (!head.has_ticket) {
                    head.ticket = pool_.submit(head.c.offset, head.end, true);
                    head.has_ticket = true;
                    reach_ = std::max(reach_, head.end);
                }
            }
            if (!pool_.ready(head.ticket)) {
                if (!look_ahead()) pool_.await(head.ticket);
                continue;
            }
            const std::optional<Dims> dims = pool_.take(head.ticket);
            head.has_ticket = false;
            if (dims) keep(head, *dims);
            retire();
        }
    }

private:
    bool find_next() {
        Candidate c{};
        if (!hits_.next(buf_, c)) return false;
        ahead_.push_back(Pending{found_++, c});
        return true;
    }

    void walk(Pending& p, std::int64_t allowed) {
        Budget budget{allowed};
        const std::size_t offset = p.c.offset;
        const std::size_t limit = buf_.size - offset < kMaxImageBytes ? buf_.size : offset + kMaxImageBytes;
        p.end = p.c.kind == Kind::Jpeg ? jpeg_end(buf_, offset, limit, budget) : png_end(buf_, offset, limit, budget);
        p.walked = true;
        p.allowed = allowed;
        p.spent = allowed - budget.left;
    }

    // Charges the walk of the candidate whose turn it is, walking it now if need be; false
    // when it gives no end.
    bool charge(Pending& p) {
        const std::int64_t left = budget_.left;
        if (!p.walked || (p.spent > p.allowed && p.allowed < left)) walk(p, left);
        if (p.spent > left) {  // out of steps, as the walk from what is left would have run
            budget_.left = -1;
            return false;
        }
        budget_.left = left - p.spent;
        return p.end != kNone;
    }

    // One more candidate walked ahead and its decoding queued; false when there is no room.
    bool look_ahead() {
        if (ahead_.size() > kMaxAhead || pool_.held() >= max_jobs_ahead_) return false;
        const std::int64_t allowance = budget_.left - steps_ahead_;
        if (allowance <= 0 || !find_next()) return false;
        Pending& p = ahead_.back();
        // Inside a kept picture, or most likely inside one being decoded: walked in its turn
        // if that picture turns out not to be kept.
        if (p.c.offset < covered_until_ || p.c.offset < reach_) return true;
        walk(p, allowance);
        steps_ahead_ += p.spent;
        if (p.end != kNone) {
            p.ticket = pool_.submit(p.c.offset, p.end, false);
            p.has_ticket = true;
            reach_ = std::max(reach_, p.end);
        }
        return true;
    }

    void keep(const Pending& p, Dims dims) {
        sink_.keep(p.c.offset, p.end, p.c.kind, dims);
        covered_until_ = p.end;
        for (auto it = ahead_.begin() + 1; it != ahead_.end() && it->c.offset < covered_until_; ++it) {
            if (it->has_ticket) pool_.drop(it->ticket);
            it->has_ticket = false;
        }
    }

    void retire() {
        if (ahead_.front().has_ticket) pool_.drop(ahead_.front().ticket);
        ahead_.pop_front();
        head_begun_ = false;
    }

    const Bytes buf_;
    ScanSink& sink_;
    Budget budget_;  // what the scan has been charged
    const std::size_t max_jobs_ahead_;
    Hits hits_;
    std::uint64_t found_ = 0;
    std::deque<Pending> ahead_;  // the candidate being committed first
    bool head_begun_ = false;
    std::int64_t steps_ahead_ = 0;  // spent by walks made ahead and not yet charged
    std::size_t covered_until_ = 0;
    std::size_t reach_ = 0;  // the furthest end of a walk made ahead
    DecodePool pool_;        // last: its workers stop before anything else goes
};

}  // namespace

bool Hits::next(Bytes buf, Candidate& out) {
    if (!started_) {
        for (int k = 0; k < 2; ++k) pending_[k] = find(buf, 0, buf.size, kSignatures[k].bytes, kSignatures[k].size);
        started_ = true;
    } else if (advance_ >= 0) {
        const Signature& sig = kSignatures[advance_];
        const std::size_t from = pending_[advance_] + 1;
        pending_[advance_] = from <= buf.size ? find(buf, from, buf.size, sig.bytes, sig.size) : kNone;
        advance_ = -1;
    }
    // The two signatures begin with different bytes, so their positions never tie.
    if (pending_[0] == kNone && pending_[1] == kNone) return false;
    const int k = pending_[1] < pending_[0] ? 1 : 0;
    out.offset = pending_[k];
    out.kind = static_cast<Kind>(k);
    advance_ = k;
    return true;
}

void scan(Bytes buf, std::int64_t min_side, std::int64_t max_steps, ScanSink& sink, std::uint64_t max_pixels,
          std::size_t workers) {
    Scanner(buf, min_side, max_steps, sink, max_pixels, workers).run();
}

std::size_t decode_workers() {
    std::size_t cores = std::thread::hardware_concurrency();  // 0 when unknown
#ifdef __linux__
    // The cores this process may run on, fewer when it is pinned (as CI runners and taskset
    // do): more threads than those would crowd out the thread that walks.
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&usable));
#endif
    return std::min<std::size_t>(cores > 1 ? cores - 1 : 0, kMaxWorkers);
}

}  // namespace qm::carve
