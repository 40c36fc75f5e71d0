#include "core/carve/scan.hpp"

namespace qm::carve {

namespace {

struct Signature {
    const std::uint8_t* bytes;
    std::size_t size;
};

constexpr Signature kSignatures[2] = {{kJpegSignature, sizeof kJpegSignature}, {kPngSignature, sizeof kPngSignature}};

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

void scan(Bytes buf, std::int64_t min_side, std::int64_t max_steps, ScanSink& sink, std::uint64_t max_pixels) {
    Budget budget{max_steps};
    Hits hits;
    std::size_t covered_until = 0;
    Candidate c{};
    for (std::uint64_t n = 0; hits.next(buf, c); ++n) {
        if (n % kCheckEvery == 0) sink.check();
        if (budget.left <= 0) return;
        if (c.offset < covered_until) continue;
        const std::size_t limit = buf.size - c.offset < kMaxImageBytes ? buf.size : c.offset + kMaxImageBytes;
        const std::size_t end =
            c.kind == Kind::Jpeg ? jpeg_end(buf, c.offset, limit, budget) : png_end(buf, c.offset, limit, budget);
        if (end == kNone) continue;
        const auto dims = decodes(buf.data + c.offset, end - c.offset, min_side, max_pixels);
        if (!dims) continue;
        sink.keep(c.offset, end, c.kind, *dims);
        covered_until = end;
    }
}

}  // namespace qm::carve
