#pragma once
// The phone's thumbnail tables (PhotoData/Thumbnails/<format>.ithmb): an array of equal slots,
// each holding ASTC blocks of 4x4 pixels and ending in a trailer with the asset's UUID and the
// picture's width and height. The tables have no header, so the slot count and the trailer's
// form are found by testing sampled trailers against candidate layouts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::thumbs {

inline constexpr std::uint64_t kTrailer = 28;     // trailer of every layout iOS has used
inline constexpr std::uint64_t kBlockBytes = 16;  // one ASTC block of 4x4 pixels
inline constexpr std::uint32_t kMaxSide = 2048;   // largest side a valid trailer may give
// Guessed trailer lengths for a layout no iOS has used yet.
inline constexpr std::array<std::uint64_t, 9> kOtherTrailers = {32, 36, 40, 44, 48, 52, 56, 60, 64};
inline constexpr std::size_t kUuidBytes = 16;

struct Layout {
    std::uint64_t slot_count = 0;
    std::uint64_t trailer = kTrailer;
    bool strict = true;        // the bytes after the sides are zero
    bool short_sides = false;  // 16-bit sides (iOS 27) instead of 32-bit
};

struct Sides {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The two sides at offset 16 of a trailer. Throws std::invalid_argument when the trailer is
// too short to hold them.
Sides sides(std::string_view trailer, bool short_sides);

// Blocks of a width x height picture: ceil(width / 4) x ceil(height / 4). At most 2^60, where
// the bytes of the largest sides would need one bit more than 64.
std::uint64_t block_count(std::uint32_t width, std::uint32_t height);
// Bytes of the blocks of a width x height picture, for sides a valid trailer gives.
std::uint64_t block_bytes(std::uint32_t width, std::uint32_t height);

// The last `size` bytes of slot `index`, cut to what the table holds.
std::string_view trailer_at(std::string_view data, std::uint64_t slot_size, std::uint64_t index,
                            std::uint64_t size = kTrailer);

bool all_zero(std::string_view bytes);

// A UUID of version 4 with the RFC 4122 variant, as Photos gives every asset. Throws
// std::invalid_argument for fewer than 9 bytes.
bool random_uuid(std::string_view trailer);

// Whether a trailer names a picture that fits its slot ahead of the trailer. A trailer too
// short to hold its sides is not valid.
bool trailer_valid(std::string_view trailer, std::uint64_t slot_size, bool strict = true, bool short_sides = false);

// Every divisor of n, ascending; none for 0.
std::vector<std::uint64_t> divisors(std::uint64_t n);

// The table's length divided by the slot count. Throws std::domain_error for a count of 0.
std::uint64_t slot_size(std::uint64_t length, const Layout& layout);

// Whether sampled trailers of the table fit the layout.
bool looks_like_table(std::string_view data, const Layout& layout);

// The search for a slot count with one form of trailer. `min_slots` empty means no bound,
// largest counts first; otherwise the smallest fitting count of at least max(min_slots, 1).
std::optional<Layout> find(const std::vector<std::string_view>& tables, std::optional<std::int64_t> min_slots,
                           std::uint64_t trailer, bool strict, bool short_sides = false);

// The 22 forms of trailer, first bounded by `min_slots`, then with no bound.
std::optional<Layout> detect_layout(const std::vector<std::string_view>& tables, std::optional<std::int64_t> min_slots);

struct NamedTable {
    std::string name;
    std::string_view data;
};

// One log line with what is needed to work out a layout by hand.
std::string describe(const std::vector<NamedTable>& tables, std::string_view min_slots_text);

// 16 bytes in stored order as upper-case 8-4-4-4-12 text.
std::string uuid_text(const unsigned char* bytes);

struct SlotRef {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;  // of the slot's first byte in the table
    Sides sides;
    std::string_view trailer;
};

// The used slots of one table, one at a time, in slot order. Bytes after the last whole slot
// are never read.
class SlotWalker {
public:
    SlotWalker(std::string_view data, const Layout& layout);
    std::optional<SlotRef> next();
    std::string_view blocks(const SlotRef& slot) const;

private:
    std::string_view data_;
    Layout layout_;
    std::uint64_t slot_size_;
    std::uint64_t index_ = 0;
};

// Indices of `tables`, best first: tables whose first 200 used slots show two shapes or more,
// then the larger slots; equal scores keep their order.
std::vector<std::size_t> order_tables(const std::vector<std::string_view>& tables, const Layout& layout);

}  // namespace qm::thumbs
