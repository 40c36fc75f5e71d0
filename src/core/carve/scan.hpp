#pragma once
// The carving scan: signatures in file order, a walk from each, a decoding test of what the
// walk delimits, and no picture inside one already kept.
#include <cstddef>
#include <cstdint>

#include "core/carve/decode.hpp"
#include "core/carve/walkers.hpp"

namespace qm::carve {

constexpr std::size_t kMaxImageBytes = 64u << 20;
constexpr std::int64_t kMaxSteps = 20000000;
constexpr std::uint64_t kCheckEvery = 4096;
constexpr std::uint64_t kMaxPixels = 50000000;

// In the order that breaks ties between candidates (by the kinds' texts, "jpg" before "png").
enum class Kind { Jpeg, Png };

struct Candidate {
    std::size_t offset;
    Kind kind;
};

// Signature occurrences in ascending order, each once (overlapping ones too), holding one
// pending search result per kind and searching only when asked. The bytes are passed to each
// call, so that a caller may let go of them between calls.
class Hits {
public:
    // The next candidate, or false when there is none.
    bool next(Bytes buf, Candidate& out);

private:
    std::size_t pending_[2] = {kNone, kNone};
    bool started_ = false;
    int advance_ = -1;  // the kind given last, searched again on the next call
};

// What the scan reports to its caller. `check` may throw to stop the scan; `keep` receives a
// picture that decodes (the stretch [offset, end) of the buffer).
class ScanSink {
public:
    virtual void check() = 0;
    virtual void keep(std::size_t offset, std::size_t end, Kind kind, Dims dims) = 0;

protected:
    ~ScanSink() = default;
};

// Threads that decode candidates besides the scan's own: one fewer than the cores the process
// may run on, bounded. The scan's thread decodes too when the candidate it must commit next has
// not been taken up by any of them.
std::size_t decode_workers();

// The caller's thread finds and walks the candidates and reports to `sink`, strictly in file
// order and with the results of a scan that decodes each candidate in turn; the decoding tests
// run ahead on up to `workers` other threads. `max_pixels` is kMaxPixels but for tests of the
// core that need cheaper decoding.
void scan(Bytes buf, std::int64_t min_side, std::int64_t max_steps, ScanSink& sink,
          std::uint64_t max_pixels = kMaxPixels, std::size_t workers = decode_workers());

}  // namespace qm::carve
