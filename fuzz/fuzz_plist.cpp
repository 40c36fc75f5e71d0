// libFuzzer target for the property-list reader, the parser that daemons, phones and backups
// all feed: any bytes through `parse` under the bounds for files and for peer replies, under
// ASan and UBSan. What it reads must stay within those bounds, what the XML check lets through
// must not build a tree deeper than it allows, and what it reads must be written and read again
// without a fault.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/errors.hpp"
#include "core/common/plist.hpp"

namespace {

namespace plist = qm::plist;

struct Size {
    std::size_t depth = 0, nodes = 0, payload = 0;
};

// `depth` counts the containers around `v`.
void measure(const plist::Value& v, std::size_t depth, Size& size) {
    const bool container = v.is(plist::Value::Kind::Array) || v.is(plist::Value::Kind::Dict);
    if (container && depth + 1 > size.depth) size.depth = depth + 1;
    ++size.nodes;
    size.payload += v.bytes.size();
    for (const auto& key : v.keys) size.payload += key.size();
    for (const auto& item : v.items) measure(item, depth + 1, size);
}

void read_within(std::string_view data, const plist::Limits& limits) {
    plist::Value v;
    try {
        v = plist::parse(data, limits);
    } catch (const qm::PlistError&) {
        return;
    }
    Size size;
    measure(v, 0, size);
    // UTF-16 units are counted as two bytes and come out as up to three.
    if (size.depth > limits.max_depth || size.nodes > limits.nodes_allowed(data.size()) ||
        size.payload > limits.payload_allowed(data.size()) / 2 * 3 + 3)
        std::abort();
    std::string xml;
    try {
        xml = plist::to_xml(v);
    } catch (const qm::PlistValueError&) {
        return;
    }
    try {
        plist::parse(xml, limits);
    } catch (const qm::PlistError&) {
    }
}

// The XML check against libplist's own reading of the same bytes, at a depth small enough for
// the fuzzer to reach.
void xml_check_agrees(std::string_view data) {
    plist::Limits shallow;
    shallow.max_depth = 3;
    try {
        plist::check_xml(data, shallow);
    } catch (const qm::PlistError&) {
        return;
    }
    plist_t root = nullptr;
    plist_from_xml(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (!root) return;
    const bool too_deep = plist::tree::deeper_than(root, shallow.max_depth);
    plist::tree::destroy(root);
    if (too_deep) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_within(bytes, plist::Limits{});
    read_within(bytes, plist::Limits::peer_reply());
    if (bytes.substr(0, 8) != "bplist00") xml_check_agrees(bytes);
    return 0;
}
