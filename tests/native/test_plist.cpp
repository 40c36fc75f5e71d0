// The property-list core against hostile binary input and libplist's known faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"
#include "core/common/plist.hpp"

namespace {

using qm::plist::Value;

// A binary list of `objects` (already encoded), the first being the top object.
std::string binary_list(const std::vector<std::string>& objects, unsigned ref_size = 4) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(out.size());
        out += o;
    }
    const std::uint64_t table = out.size();
    for (auto off : offsets) qm::bytes::append_be<std::uint64_t>(out, off);
    out.append(6, '\0');
    out.push_back(8);
    out.push_back(static_cast<char>(ref_size));
    qm::bytes::append_be<std::uint64_t>(out, objects.size());
    qm::bytes::append_be<std::uint64_t>(out, 0);
    qm::bytes::append_be<std::uint64_t>(out, table);
    return out;
}

// An array of `n` references (4 bytes each), all to object `to`.
std::string array_of(unsigned n, std::uint32_t to) {
    std::string o;
    if (n < 15) {
        o.push_back(static_cast<char>(0xA0 | n));
    } else {
        o.push_back(static_cast<char>(0xAF));
        o.push_back(static_cast<char>(0x12));
        qm::bytes::append_be<std::uint32_t>(o, n);
    }
    for (unsigned i = 0; i < n; ++i) qm::bytes::append_be<std::uint32_t>(o, to);
    return o;
}

TEST(PlistBounds, DeepBinaryNestingIsRefusedNotACrash) {
    std::vector<std::string> objects;
    const unsigned depth = 100000;  // libplist's own recursion overflows the stack here
    for (unsigned i = 0; i < depth; ++i) objects.push_back(array_of(1, i + 1));
    objects.push_back(array_of(0, 0));
    EXPECT_THROW(qm::plist::parse(binary_list(objects)), qm::PlistError);
}

TEST(PlistBounds, SharedObjectsThatExpandExponentiallyAreRefused) {
    // Each level refers to the next one twice: 2^40 nodes once libplist copies them out.
    std::vector<std::string> objects;
    for (std::uint32_t i = 0; i < 40; ++i) objects.push_back(array_of(2, i + 1));
    objects.push_back("\x09");  // true
    EXPECT_THROW(qm::plist::parse(binary_list(objects)), qm::PlistError);
}

TEST(PlistBounds, ReferencesAndOffsetsOutsideTheListAreRefused) {
    EXPECT_THROW(qm::plist::parse(binary_list({array_of(1, 7)})), qm::PlistError);
    std::string cut = binary_list({array_of(1, 1), "\x09"});
    cut[cut.size() - 1] = 0x7F;  // offset table behind the trailer
    EXPECT_THROW(qm::plist::parse(cut), qm::PlistError);
    EXPECT_THROW(qm::plist::parse("bplist00"), qm::PlistError);
    std::string huge_data = "\x4F\x13";
    qm::bytes::append_be<std::uint64_t>(huge_data, 1ull << 40);
    EXPECT_THROW(qm::plist::parse(binary_list({huge_data})), qm::PlistError);
}

TEST(PlistBounds, DeepXmlNestingIsRefused) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i) xml += "<array>";
    EXPECT_THROW(qm::plist::parse(xml), qm::PlistError);
}

TEST(PlistValues, DatesSurviveExactly) {
    // XML carries whole seconds; written dates after 2069 must not overflow.
    for (double seconds : {0.0, -3600.0, 3.0e9}) {
        Value v = Value::make_dict();
        v.set("d", Value::make_date(seconds));
        const Value back = qm::plist::parse(qm::plist::to_xml(v));
        ASSERT_TRUE(back.find("d")->is(Value::Kind::Date));
        EXPECT_EQ(back.find("d")->real, seconds);
    }
    // Binary carries the exact double, which libplist's own getter would truncate.
    std::string date_object = "\x33";
    const double s = 0.789012;
    std::uint64_t raw;
    std::memcpy(&raw, &s, sizeof raw);
    qm::bytes::append_be(date_object, raw);
    EXPECT_EQ(qm::plist::parse(binary_list({date_object})).real, 0.789012);
}

TEST(PlistValues, IntegersAreSigned64Bit) {
    Value v = Value::make_dict();
    v.set("neg", Value::make_integer(-1));
    v.set("max", Value::make_integer(INT64_MAX));
    const Value back = qm::plist::parse(qm::plist::to_xml(v));
    EXPECT_EQ(back.find("neg")->integer, -1);
    EXPECT_EQ(back.find("max")->integer, INT64_MAX);
}

TEST(PlistValues, XmlKeysAreSortedAndNulTextIsRefused) {
    Value v = Value::make_dict();
    v.set("b", Value::make_integer(1));
    v.set("a", Value::make_integer(2));
    const std::string xml = qm::plist::to_xml(v);
    EXPECT_LT(xml.find("<key>a</key>"), xml.find("<key>b</key>"));
    Value bad = Value::make_dict();
    bad.set("s", Value::make_string(std::string("a\0b", 3)));
    EXPECT_THROW(qm::plist::to_xml(bad), qm::PlistValueError);
}

TEST(PlistValues, GarbageIsAPlistError) {
    for (const char* junk : {"", "not a plist", "<plist><dict><key>a</key>", "bplist00\xff\xff"})
        EXPECT_THROW(qm::plist::parse(junk), qm::PlistError) << junk;
}

}  // namespace
