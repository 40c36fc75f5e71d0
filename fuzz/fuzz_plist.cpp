// libFuzzer target for the property-list reader, the parser that daemons, phones and backups
// all feed: any bytes through `parse` under the bounds for files and for peer replies, under
// ASan and UBSan. What it reads must stay within those bounds, what the XML check lets through
// must not build a tree deeper than it allows, every integer and date read from XML must be one
// the check read to the same value, and what it reads must be written and read again without a
// fault. Short inputs are also tried as the text of an integer, real and date alone.
#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/common/errors.hpp"
#include "core/plist/bounds.hpp"
#include "core/plist/plist.hpp"
#include "core/plist/tree.hpp"
#include "core/plist/xml_scalars.hpp"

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

using Scalar = std::tuple<plist::Value::Kind, std::int64_t, bool, std::uint64_t>;

Scalar key_of(const plist::Value& v) {
    std::uint64_t real_bits = 0;
    std::memcpy(&real_bits, &v.real, sizeof real_bits);
    return {v.kind, v.integer, v.above_int64, real_bits};
}

void collect_scalars(const plist::Value& v, std::vector<Scalar>& out) {
    if (v.is(plist::Value::Kind::Integer) || v.is(plist::Value::Kind::Date)) out.push_back(key_of(v));
    for (const auto& item : v.items) collect_scalars(item, out);
}

// Each integer and date read is one the XML check read, with the same value. A repeated key
// keeps the place of its first value, so the order may differ; each is matched once.
void scalars_were_checked(std::string_view xml, const plist::Value& read, const plist::Limits& limits) {
    std::vector<plist::Value> checked_values;
    plist::check_xml(xml, limits, &checked_values);
    std::vector<Scalar> checked, found;
    for (const auto& c : checked_values) checked.push_back(key_of(c));
    collect_scalars(read, found);
    std::sort(checked.begin(), checked.end());
    std::sort(found.begin(), found.end());
    if (!std::includes(checked.begin(), checked.end(), found.begin(), found.end())) std::abort();
}

void read_within(std::string_view data, const plist::Limits& limits) {
    plist::Value v;
    try {
        v = plist::parse(data, limits);
    } catch (const qm::PlistError&) {
        return;
    }
    if (data.substr(0, 8) != "bplist00") scalars_were_checked(data, v, limits);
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

// `text` alone as an integer, a real and a date: what the grammar takes, libplist must read, and
// to the value the grammar gave.
void scalar_text_agrees(std::string_view text) {
    const auto read = [&](const char* tag) {
        const std::string xml = std::string("<plist><") + tag + ">" + std::string(text) + "</" + tag + "></plist>";
        return plist::parse(xml);  // a PlistError here ends the run: libplist refused what the grammar took
    };
    if (const auto integer = plist::xml_integer(text)) {
        if (key_of(read("integer")) != key_of(*integer)) std::abort();
    }
    if (const auto seconds = plist::xml_date(text)) {
        const plist::Value date = read("date");
        if (!date.is(plist::Value::Kind::Date) || date.real != *seconds) std::abort();
    }
    if (plist::xml_real(text) && !read("real").is(plist::Value::Kind::Real)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_within(bytes, plist::Limits{});
    read_within(bytes, plist::Limits::peer_reply());
    if (bytes.substr(0, 8) != "bplist00") xml_check_agrees(bytes);
    if (bytes.size() <= 64) scalar_text_agrees(bytes);
    return 0;
}
