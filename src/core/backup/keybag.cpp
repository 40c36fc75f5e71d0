/*
 * Sorts the records of a keybag blob into its own fields, its class keys and its remaining
 * attributes. The walk yields views into the blob, and each value is copied into a number or
 * string before it is stored. One class key is gathered at a time and filed when the next begins
 * or the blob ends.
 */
#include "core/backup/keybag.hpp"

#include <algorithm>

#include "core/common/bytes.hpp"

namespace qm::backup {

std::optional<TlvRecord> TlvWalk::next() {
    if (pos_ + 8 > blob_.size()) return std::nullopt;
    const auto* head = reinterpret_cast<const unsigned char*>(blob_.data() + pos_);
    const std::uint64_t length = bytes::read_be<std::uint32_t>(head + 4);
    const std::uint64_t start = pos_ + 8;
    const std::uint64_t end = std::min<std::uint64_t>(start + length, blob_.size());
    TlvRecord out{blob_.substr(pos_, 4), blob_.substr(start, end - start)};
    // Advances by the claimed length, not the cut one. In a 20-byte blob, a first record claiming
    // 100 bytes yields 12 and moves to 108, so the next call ends the walk.
    pos_ = start + length;
    return out;
}

Datum datum_of(std::string_view value) {
    if (value.size() == 4) return bytes::read_be<std::uint32_t>(reinterpret_cast<const unsigned char*>(value.data()));
    return std::string(value);
}

namespace {

bool is_class_tag(std::string_view tag) {
    return std::find(std::begin(kClassTags), std::end(kClassTags), tag) != std::end(kClassTags);
}

void keep_class_key(ParsedKeybag& kb, Records&& current) {
    const Datum* cls = current.find("CLAS");
    if (!cls || !std::holds_alternative<std::uint32_t>(*cls)) return;
    // Copied out before the move below, since `cls` points into `current`. A class number seen
    // again replaces the earlier records.
    const std::uint32_t number = std::get<std::uint32_t>(*cls);
    kb.class_keys.put(number, std::move(current));
}

}  // namespace

ParsedKeybag parse_keybag(std::string_view blob) {
    ParsedKeybag kb;
    Records current;
    TlvWalk walk(blob);
    while (auto rec = walk.next()) {
        Datum data = datum_of(rec->value);
        // The order of the branches matters: only once the keybag's own fields are filled do these
        // tags reach the class key branches.
        if (rec->tag == "UUID" && !kb.uuid) {
            kb.uuid = std::move(data);
        } else if (rec->tag == "WRAP" && !kb.wrap) {
            kb.wrap = std::move(data);
        } else if (rec->tag == "UUID") {
            keep_class_key(kb, std::move(current));
            // Also clears records that were not filed for want of a numeric class.
            current = Records{};
            current.put("UUID", std::move(data));
        } else if (is_class_tag(rec->tag)) {
            current.put(std::string(rec->tag), std::move(data));
        } else {
            kb.attrs.put(std::string(rec->tag), std::move(data));
        }
    }
    // No further UUID follows the last class key to file it.
    keep_class_key(kb, std::move(current));
    return kb;
}

}  // namespace qm::backup
