/*
 * Works out how headerless thumbnail tables are cut into slots, then walks the slots in use. The
 * tables share one slot count, so the candidates are the common divisors of their lengths, and a
 * candidate is accepted when sampled trailers in all non-empty tables look right. detect_layout
 * tries the trailer forms in order of preference and returns the first fit. SlotWalker and
 * order_tables then take that Layout as given, and the views they work with point into the
 * caller's table bytes.
 */
#include "core/thumbs/layout.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/common/bytes.hpp"

namespace qm::thumbs {
namespace {

constexpr std::size_t kSidesOffset = kUuidBytes;
constexpr std::uint64_t kSampleTarget = 96;  // sampled trailers per table, at least
constexpr std::size_t kShapeSample = 200;    // used slots that order_tables examines
constexpr std::size_t kHeadBytes = 32;
constexpr std::size_t kTailBytes = 96;  // the last slot's trailer, with room to spare

// Ends at byte 20 or 24, so a 28-byte trailer has 8 or 4 bytes left after the sides.
std::size_t sides_end(bool short_sides) { return kSidesOffset + (short_sides ? 4 : 8); }

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
}

// The tables that take part in a search (the non-empty ones) and the candidate slot counts:
// every divisor of their lengths' greatest common divisor.
struct Candidates {
    // Empty tables are left out because their slot size of 0 would fail looks_like_table and so
    // rule out every layout.
    std::vector<std::string_view> filled;
    std::vector<std::uint64_t> counts;
};

// Lengths of 12000 and 18000 give 6000. Starting from 0 works because gcd(0, n) is n; with no
// filled table the result stays 0, which has no divisors, and the search then finds nothing.
std::uint64_t common_divisor(const std::vector<std::string_view>& tables) {
    std::uint64_t g = 0;
    for (auto t : tables)
        if (!t.empty()) g = std::gcd(g, static_cast<std::uint64_t>(t.size()));
    return g;
}

Candidates candidates_of(const std::vector<std::string_view>& tables) {
    Candidates c;
    for (auto t : tables)
        if (!t.empty()) c.filled.push_back(t);
    c.counts = divisors(common_divisor(tables));
    return c;
}

// Several counts can fit the same tables. If the true count is 100, a count of 50 ends its slots
// at every second real trailer, and those still pass. Hence the largest count is tried first when
// there is no bound. With a bound the order is ascending, and a bound of 0 or less still selects
// this order, with 1 as the minimum.
std::optional<Layout> find_among(const Candidates& c, std::optional<std::int64_t> min_slots, std::uint64_t trailer,
                                 bool strict, bool short_sides) {
    const std::uint64_t bound = min_slots && *min_slots >= 1 ? static_cast<std::uint64_t>(*min_slots) : 1;
    auto fits = [&](std::uint64_t n) {
        if (n < bound) return false;
        const Layout layout{n, trailer, strict, short_sides};
        return std::all_of(c.filled.begin(), c.filled.end(),
                           [&](std::string_view t) { return looks_like_table(t, layout); });
    };
    if (min_slots) {
        for (auto n : c.counts)
            if (fits(n)) return Layout{n, trailer, strict, short_sides};
    } else {
        for (auto it = c.counts.rbegin(); it != c.counts.rend(); ++it)
            if (fits(*it)) return Layout{*it, trailer, strict, short_sides};
    }
    return std::nullopt;
}

struct Attempt {
    std::uint64_t trailer;
    bool strict;
    bool short_sides;
};

// The two known trailers first (32-bit sides up to iOS 26, 16-bit from iOS 27), then a
// non-zero rest, then longer trailers.
std::vector<Attempt> attempts() {
    // Strict forms go before lenient ones, as zero bytes after the sides say more than a UUID
    // pattern does. These 4 and two for each of the 9 other lengths make 22.
    std::vector<Attempt> out = {
        {kTrailer, true, false}, {kTrailer, true, true}, {kTrailer, false, false}, {kTrailer, false, true}};
    for (auto t : kOtherTrailers) {
        out.push_back({t, false, false});
        out.push_back({t, false, true});
    }
    return out;
}

}  // namespace

Sides sides(std::string_view trailer, bool short_sides) {
    if (trailer.size() < sides_end(short_sides))
        throw std::invalid_argument("trailer of " + std::to_string(trailer.size()) +
                                    " bytes is too short to hold the sides");
    const auto* p = bytes::u8(trailer) + kSidesOffset;
    if (short_sides) return {bytes::read_le<std::uint16_t>(p), bytes::read_le<std::uint16_t>(p + 2)};
    return {bytes::read_le<std::uint32_t>(p), bytes::read_le<std::uint32_t>(p + 4)};
}

// Widening to 64 bits before adding 3 keeps sides near the 32-bit limit from wrapping. A 5 x 4
// picture takes 2 x 1 blocks.
std::uint64_t block_count(std::uint32_t width, std::uint32_t height) {
    return ((std::uint64_t{width} + 3) / 4) * ((std::uint64_t{height} + 3) / 4);
}

std::uint64_t block_bytes(std::uint32_t width, std::uint32_t height) {
    return block_count(width, height) * kBlockBytes;
}

// With slots of 100 bytes, index 2 and size 28 give bytes 272 to 299; a table of 290 bytes yields
// just the 18 from 272 on.
std::string_view trailer_at(std::string_view data, std::uint64_t slot_size, std::uint64_t index, std::uint64_t size) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    // end = (index + 1) * slot_size, saturated; the result is the part of [end - size, end)
    // that lies inside the table, never wrapping round to its other end.
    std::uint64_t end = kMax;
    // Dividing kMax tests for overflow without doing the multiplication that could overflow.
    if (slot_size == 0) end = 0;
    else if (index < kMax && index + 1 <= kMax / slot_size) end = (index + 1) * slot_size;
    const std::uint64_t length = data.size();
    // Clamping start to the length matters: substr throws for a position past the end.
    const std::uint64_t start = std::min(end > size ? end - size : 0, length);
    end = std::min(end, length);
    return data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end > start ? end - start : 0));
}

bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Looks at the high half of byte 6 and the top two bits of byte 8: 0x4A and 0x9C pass.
bool random_uuid(std::string_view trailer) {
    if (trailer.size() < 9) throw std::invalid_argument("a UUID needs at least 9 bytes here");
    const auto* b = bytes::u8(trailer);
    return (b[6] >> 4) == 4 && (b[8] & 0xC0) == 0x80;
}

// The length test must come before sides, which throws on a short trailer. Strict mode checks the
// zero rest and not the UUID; lenient mode does the reverse.
bool trailer_valid(std::string_view trailer, std::uint64_t slot_size, bool strict, bool short_sides) {
    const std::size_t rest = sides_end(short_sides);
    if (trailer.size() < rest) return false;
    const Sides s = sides(trailer, short_sides);
    if (strict ? !all_zero(trailer.substr(rest)) : !random_uuid(trailer)) return false;
    // Capping the sides first also bounds block_bytes, at 512 x 512 x 16 bytes = 4 MiB.
    if (s.width < 1 || s.width > kMaxSide || s.height < 1 || s.height > kMaxSide) return false;
    // The first comparison guards the subtraction from wrapping. A 256 x 256 picture needs 65536
    // bytes, so with a 28-byte trailer the slot must have at least 65564.
    return slot_size >= trailer.size() && block_bytes(s.width, s.height) <= slot_size - trailer.size();
}

// Collects divisors in pairs up to the square root. For 12, low is 1, 2, 3 and high is 12, 6, 4,
// which is appended in reverse. A square's root, such as 6 for 36, is added once. Writing d <= n /
// d avoids overflow in d * d.
std::vector<std::uint64_t> divisors(std::uint64_t n) {
    std::vector<std::uint64_t> low, high;
    for (std::uint64_t d = 1; d <= n / d; ++d) {
        if (n % d != 0) continue;
        low.push_back(d);
        if (d != n / d) high.push_back(n / d);
    }
    low.insert(low.end(), high.rbegin(), high.rend());
    return low;
}

std::uint64_t slot_size(std::uint64_t length, const Layout& layout) {
    if (layout.slot_count == 0) throw std::domain_error("slot count of zero");
    return length / layout.slot_count;
}

bool looks_like_table(std::string_view data, const Layout& layout) {
    const std::uint64_t size = slot_size(data.size(), layout);
    // Also turns away counts larger than the table's length, whose slot size rounds down to 0.
    if (size <= layout.trailer) return false;
    // 1000 slots give a step of 10 and 100 samples; below 192 slots the step is 1 and all are
    // examined.
    const std::uint64_t step = std::max<std::uint64_t>(layout.slot_count / kSampleTarget, 1);
    std::uint64_t good = 0, bad = 0;
    for (std::uint64_t i = 0; i < layout.slot_count; i += step) {
        const auto t = trailer_at(data, size, i, layout.trailer);
        // An unused slot counts neither for nor against the layout, but a table with nothing but
        // unused slots fails for lack of good ones.
        if (all_zero(t)) continue;
        if (trailer_valid(t, size, layout.strict, layout.short_sides)) ++good;
        else ++bad;
    }
    // Lenient trailers need more evidence: stray bytes pass the UUID test one time in 64.
    const std::uint64_t needed = layout.strict ? 1 : 3;
    // The division drops the remainder: 9 good trailers allow no bad one, 25 allow 2.
    return good >= needed && bad <= good / 10;
}

std::optional<Layout> find(const std::vector<std::string_view>& tables, std::optional<std::int64_t> min_slots,
                           std::uint64_t trailer, bool strict, bool short_sides) {
    return find_among(candidates_of(tables), min_slots, trailer, strict, short_sides);
}

std::optional<Layout> detect_layout(const std::vector<std::string_view>& tables,
                                    std::optional<std::int64_t> min_slots) {
    // The candidates do not depend on the trailer form, so they are worked out once for all
    // attempts.
    const Candidates c = candidates_of(tables);
    const auto tries = attempts();
    for (const auto& a : tries)
        if (auto found = find_among(c, min_slots, a.trailer, a.strict, a.short_sides)) return found;
    // Should the database's slot numbers stop matching the tables, the tables alone decide.
    for (const auto& a : tries)
        if (auto found = find_among(c, std::nullopt, a.trailer, a.strict, a.short_sides)) return found;
    return std::nullopt;
}

// The gcd is printed because the slot count must divide it; it is 0 when all tables are empty.
std::string describe(const std::vector<NamedTable>& tables, std::string_view min_slots_text) {
    std::uint64_t g = 0;
    for (const auto& t : tables)
        if (!t.data.empty()) g = std::gcd(g, static_cast<std::uint64_t>(t.data.size()));
    std::string out = "min_slots=";
    out.append(min_slots_text);
    out += " gcd=" + std::to_string(g);
    for (const auto& t : tables) {
        out += "; " + t.name + ": " + std::to_string(t.data.size()) + " bytes, head ";
        append_hex(out, t.data.substr(0, kHeadBytes));
        out += ", tail ";
        // Taking the smaller size keeps the subtraction from wrapping; a table under 96 bytes is
        // printed whole.
        append_hex(out, t.data.substr(t.data.size() - std::min(t.data.size(), kTailBytes)));
    }
    return out;
}

// Reads 16 bytes without a length check, so the caller must supply that many. The 32 digits and 4
// hyphens make the 36 reserved.
std::string uuid_text(const unsigned char* bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < kUuidBytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

// Keeps a view, so the table's bytes must outlive the walker and the SlotRefs it returns. Throws
// std::domain_error for a slot count of 0.
SlotWalker::SlotWalker(std::string_view data, const Layout& layout)
    : data_(data), layout_(layout), slot_size_(slot_size(data.size(), layout)) {
    // Slots with no room beyond the trailer, as in an empty table, leave nothing to walk: next()
    // reports the end at once.
    if (slot_size_ <= layout_.trailer) index_ = layout_.slot_count;
}

std::optional<SlotRef> SlotWalker::next() {
    while (index_ < layout_.slot_count) {
        // Advancing before the tests lets the loop pass over unused or invalid slots, and the next
        // call resumes after the one returned.
        const std::uint64_t i = index_++;
        const auto t = trailer_at(data_, slot_size_, i, layout_.trailer);
        if (all_zero(t) || !trailer_valid(t, slot_size_, layout_.strict, layout_.short_sides)) continue;
        return SlotRef{i, i * slot_size_, sides(t, layout_.short_sides), t};
    }
    return std::nullopt;
}

// Expects a slot that next() returned for this same table. trailer_valid has then shown that the
// blocks end before the trailer; any padding between them is left out.
std::string_view SlotWalker::blocks(const SlotRef& slot) const {
    return data_.substr(static_cast<std::size_t>(slot.offset),
                        static_cast<std::size_t>(block_bytes(slot.sides.width, slot.sides.height)));
}

std::vector<std::size_t> order_tables(const std::vector<std::string_view>& tables, const Layout& layout) {
    struct Score {
        bool shapes;
        std::uint64_t slot_size;
    };
    std::vector<Score> scores;
    scores.reserve(tables.size());
    for (auto t : tables) {
        SlotWalker walk(t, layout);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> shapes;
        // Stops at the second distinct shape, since more would not change the score.
        for (std::size_t seen = 0; seen < kShapeSample && shapes.size() < 2; ++seen) {
            const auto slot = walk.next();
            if (!slot) break;
            const std::pair<std::uint32_t, std::uint32_t> shape{slot->sides.width, slot->sides.height};
            if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) shapes.push_back(shape);
        }
        scores.push_back({shapes.size() >= 2, slot_size(t.size(), layout)});
    }
    std::vector<std::size_t> order(tables.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = scores[a];
        const auto& y = scores[b];
        // Varied shapes outrank size: a table with two shapes and small slots goes before one with
        // a single shape and large slots.
        return x.shapes != y.shapes ? x.shapes : x.slot_size > y.slot_size;
    });
    return order;
}

}  // namespace qm::thumbs
