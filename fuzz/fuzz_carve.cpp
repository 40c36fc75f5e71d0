// libFuzzer target for the carving core: any bytes through the scan, the walkers and the
// decoding test, under ASan and UBSan. The scan's results are checked as it reports them, and
// a scan with decoding threads must report what one without them does.
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "core/carve/decode.hpp"
#include "core/carve/scan.hpp"
#include "core/carve/walkers.hpp"

namespace {

// Decoding stays cheap enough for the fuzzer: pictures claiming more pixels are refused.
constexpr std::uint64_t kFuzzMaxPixels = 1u << 20;

class CheckingSink final : public qm::carve::ScanSink {
public:
    explicit CheckingSink(qm::carve::Bytes buf) : buf_(buf) {}

    void check() override {}

    void keep(std::size_t offset, std::size_t end, qm::carve::Kind, qm::carve::Dims dims) override {
        // Ascending, not overlapping, inside the buffer, and decodable again on its own.
        if (offset < covered_until_ || end <= offset || end > buf_.size) std::abort();
        const auto again = qm::carve::decodes(buf_.data + offset, end - offset, 0, kFuzzMaxPixels);
        if (!again || again->width != dims.width || again->height != dims.height) std::abort();
        covered_until_ = end;
        kept.emplace_back(offset, end, dims.width, dims.height);
    }

    std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t, std::uint32_t>> kept;

private:
    qm::carve::Bytes buf_;
    std::size_t covered_until_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qm::carve::Bytes buf{data, size};
    CheckingSink alone(buf), with_threads(buf);
    qm::carve::scan(buf, 0, qm::carve::kMaxSteps, alone, kFuzzMaxPixels, 0);
    qm::carve::scan(buf, 0, qm::carve::kMaxSteps, with_threads, kFuzzMaxPixels, 2);
    if (alone.kept != with_threads.kept) std::abort();

    // The walkers from offset 0 whatever the first bytes are, within a few limits.
    for (std::size_t limit : {size, size / 2, size > 0 ? size - 1 : 0}) {
        qm::carve::Budget budget{1000};
        const std::size_t j = qm::carve::jpeg_end(buf, 0, limit, budget);
        const std::size_t p = qm::carve::png_end(buf, 0, limit, budget);
        if ((j != qm::carve::kNone && (j > limit || j == 0)) || (p != qm::carve::kNone && (p > limit || p == 0)))
            std::abort();
    }
    qm::carve::decodes(data, size, 0, kFuzzMaxPixels);
    return 0;
}
