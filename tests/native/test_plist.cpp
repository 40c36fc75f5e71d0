// The property-list core against hostile binary input and libplist's known faults.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/common/bytes.hpp"
#include "core/common/errors.hpp"
#include "core/plist/bounds.hpp"
#include "core/plist/plist.hpp"
#include "core/plist/tree.hpp"

namespace {

using qm::plist::Value;

std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

qm::plist::Limits depth_limit(std::size_t d) {
    qm::plist::Limits l;
    l.max_depth = d;
    return l;
}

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

// Markup that reads as deeper than it looks to a plain count of tags, or that a reader could
// take two ways: each must be refused at a depth limit of 3.
class XmlBoundsRefuse : public ::testing::TestWithParam<std::string> {};

TEST_P(XmlBoundsRefuse, BeforeLibplistSeesIt) {
    EXPECT_THROW(qm::plist::check_xml(GetParam(), depth_limit(3)), qm::PlistError);
}

INSTANTIATE_TEST_SUITE_P(
    Markup, XmlBoundsRefuse,
    ::testing::Values(
        "<plist><array><array><array><array/></array></array></array></plist>",  // plainly deep
        "<array><!-- </array></array> --><array><array><array/></array></array></array>",
        "<array><![CDATA[</array></array>]]><array><array><array/></array></array></array>",
        "<array><?pi </array></array> ?><array><array><array/></array></array></array>",
        "<array x=\"</array></array>\"><array><array><array/></array></array></array>",
        "<array><arrayfoo><array><array/></array></arrayfoo></array>",  // counted though unknown
        "<dict></array><array><array><array/></array></array></dict>",  // a closing tag that does not match
        "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist/>",                 // an internal subset
        "<!DOCTYPE plist \"<array>\"><plist/>",                         // a '<' in a declaration
        "<plist><array <array></array></plist>",                        // a '<' inside a tag
        "<plist><array><!-- left open",                                 // a comment left open
        "<plist><array",                                                // a tag left open
        std::string("<plist><string>A\0B</string></plist>", 35)));      // a NUL byte

TEST(XmlBounds, AcceptsWhatLibplistReadsAsShallow) {
    for (const char* xml : {
             "<plist><array><array><array/></array></array></plist>",
             "<array><!-- <array><array><array> --><array><array/></array></array>",
             "<array x=\"a>b\"><array/></array>",
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"x>y\"><plist><array/></plist>",
             "<plist><array><array/><array/><array/><array/></array></plist>",
         })
        EXPECT_NO_THROW(qm::plist::check_xml(xml, depth_limit(3))) << xml;
}

TEST(XmlBounds, TagsLeftOpenAreRefusedAtTheFirstOne) {
    // Each '<dict' once looked for its '>' to the end of the text: quadratic in the input.
    const std::string xml = repeat("<dict", 1u << 20) + "/>";
    EXPECT_THROW(qm::plist::check_xml(xml, {}), qm::PlistError);
}

// Shapes of tree deep enough to overflow the stack in a recursive walk or in plist_free; each
// is measured and freed in a child process, so that an overflow fails the test alone.
struct DeepShape {
    const char* name;
    std::string xml;
    std::size_t depth;
};

class DeepTrees : public ::testing::TestWithParam<DeepShape> {};

TEST_P(DeepTrees, AreMeasuredAndFreedWithoutRecursion) {
    const DeepShape& shape = GetParam();
    EXPECT_EXIT(
        {
            plist_t root = nullptr;
            plist_from_xml(shape.xml.data(), static_cast<std::uint32_t>(shape.xml.size()), &root);
            if (!root) std::exit(2);
            const bool measured =
                qm::plist::tree::deeper_than(root, shape.depth - 1) && !qm::plist::tree::deeper_than(root, shape.depth);
            qm::plist::tree::destroy(root);
            std::exit(measured ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

constexpr std::size_t kDeep = 500000;

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepTrees,
    ::testing::Values(
        DeepShape{"arrays", repeat("<array>", kDeep) + repeat("</array>", kDeep), kDeep},
        DeepShape{"dicts", repeat("<dict><key>k</key>", kDeep) + "<true/>" + repeat("</dict>", kDeep), kDeep},
        // Wide arrays along the way, and a shallow tail beside the deep one.
        DeepShape{"mixed",
                  repeat("<array>" + repeat("<true/>", 3) + "<dict><key>a</key><array/><key>b</key>", kDeep / 2) +
                      repeat("</dict></array>", kDeep / 2),
                  kDeep + 1}),
    [](const ::testing::TestParamInfo<DeepShape>& shape) { return std::string(shape.param.name); });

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

TEST(PlistValues, IntegersFrom2To63AreUnsigned) {
    Value v = Value::make_dict();
    v.set("top", Value::make_unsigned(UINT64_MAX));
    v.set("half", Value::make_unsigned(std::uint64_t{1} << 63));
    const std::string xml = qm::plist::to_xml(v);
    EXPECT_NE(xml.find("<integer>18446744073709551615</integer>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<integer>9223372036854775808</integer>"), std::string::npos) << xml;
    const Value back = qm::plist::parse(xml);
    EXPECT_TRUE(back.find("top")->above_int64);
    EXPECT_EQ(static_cast<std::uint64_t>(back.find("top")->integer), UINT64_MAX);
    EXPECT_TRUE(back.find("half")->above_int64);
    EXPECT_EQ(back.find("half")->integer, INT64_MIN);
    // A 16-byte binary integer holding a small value is just that value.
    std::string sixteen = "\x14";
    qm::bytes::append_be<std::uint64_t>(sixteen, 0);
    qm::bytes::append_be<std::uint64_t>(sixteen, 5);
    const Value five = qm::plist::parse(binary_list({sixteen}));
    EXPECT_FALSE(five.above_int64);
    EXPECT_EQ(five.integer, 5);
}

TEST(XmlScalars, TheCheckReadsIntegersAndDatesInOrder) {
    std::vector<Value> scalars;
    qm::plist::check_xml(
        "<plist><array><integer>-3</integer><real>0.5</real><date>1969-12-31T23:59:59Z</date>"
        "<!-- <integer>abc</integer> --><integer>0xFFFFFFFFFFFFFFFF</integer></array></plist>",
        {}, &scalars);
    ASSERT_EQ(scalars.size(), 3u);
    EXPECT_EQ(scalars[0].integer, -3);
    EXPECT_TRUE(scalars[1].is(Value::Kind::Date));
    EXPECT_EQ(scalars[1].real, -978307201.0);
    EXPECT_TRUE(scalars[2].above_int64);
    EXPECT_EQ(scalars[2].integer, -1);
    EXPECT_THROW(qm::plist::check_xml("<plist><integer>12abc</integer></plist>", {}), qm::PlistError);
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
