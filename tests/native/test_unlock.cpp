// The rules of unlocking a keybag, on values as the binding hands them over: which derivations
// run, in what order the keybag is asked for its values, and which class keys qualify.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/backup/unlock.hpp"

namespace bk = qm::backup;
using Kind = bk::KeybagValue::Kind;
using Problem = bk::UnusableValue::Problem;

namespace {

bk::KeybagValue number(std::int64_t n, bool whole = true) { return {Kind::Number, n, whole, {}}; }
bk::KeybagValue bytes(std::string b) { return {Kind::Bytes, 0, true, std::move(b)}; }
bk::KeybagValue other() { return {}; }

struct Attrs {
    std::map<std::string, bk::KeybagValue> values;
    std::vector<std::string> asked;
    bk::AttrLookup lookup() {
        return [this](std::string_view tag) -> std::optional<bk::KeybagValue> {
            asked.emplace_back(tag);
            const auto at = values.find(std::string(tag));
            if (at == values.end()) return std::nullopt;
            return at->second;
        };
    }
};

TEST(Derivations, Sha256FirstOnlyWithADpsl) {
    Attrs with{{{"DPSL", bytes("dpsl")}, {"DPIC", number(7)}, {"SALT", bytes("salt")}, {"ITER", number(3)}}, {}};
    const auto both = bk::derivations(with.lookup());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(both[0].hash == bk::Hash::Sha256 && both[0].salt == "dpsl" && both[0].rounds == 7);
    EXPECT_TRUE(both[1].hash == bk::Hash::Sha1 && both[1].salt == "salt" && both[1].rounds == 3);
    EXPECT_EQ(with.asked, (std::vector<std::string>{"DPSL", "DPIC", "SALT", "ITER"}));

    Attrs without{{{"DPIC", number(7)}, {"SALT", bytes("salt")}, {"ITER", number(0xFFFFFFFF)}}, {}};
    const auto one = bk::derivations(without.lookup());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(one[0].hash == bk::Hash::Sha1 && one[0].rounds == 0xFFFFFFFFu);
}

struct Refusal {
    const char* name;
    std::map<std::string, bk::KeybagValue> values;
    Problem problem;
    std::string tag;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

// The first value missing or of no use is the one named, both of a pair looked up first.
TEST_P(Refused, TheFirstUnusableValue) {
    const Refusal& r = GetParam();
    Attrs attrs{r.values, {}};
    try {
        bk::derivations(attrs.lookup());
        FAIL() << "derived";
    } catch (const bk::UnusableValue& e) {
        EXPECT_EQ(e.problem, r.problem);
        EXPECT_EQ(e.tag, r.tag);
        if (r.problem != Problem::Missing) {
            EXPECT_NE(std::string(e.what()).find(r.tag), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Derivations, Refused,
    ::testing::Values(
        Refusal{"NoSalt", {{"ITER", number(1)}}, Problem::Missing, "SALT"},
        Refusal{"NoDpicBeforeABadDpsl", {{"DPSL", number(4)}}, Problem::Missing, "DPIC"},
        Refusal{"NoIterBeforeABadSalt", {{"SALT", number(4)}}, Problem::Missing, "ITER"},
        Refusal{"ASaltReadAsANumber", {{"SALT", number(4)}, {"ITER", number(1)}}, Problem::Meaningless, "SALT"},
        Refusal{"ASaltOfAnotherKind", {{"SALT", other()}, {"ITER", number(1)}}, Problem::WrongKind, "SALT"},
        Refusal{"RoundsThatAreBytes", {{"SALT", bytes("s")}, {"ITER", bytes("x")}}, Problem::Meaningless, "ITER"},
        Refusal{"NoRounds", {{"SALT", bytes("s")}, {"ITER", number(0)}}, Problem::Meaningless, "ITER"},
        Refusal{
            "RoundsPast32Bits", {{"SALT", bytes("s")}, {"ITER", number(0x100000000LL)}}, Problem::Meaningless, "ITER"},
        Refusal{"RoundsPast64Bits", {{"SALT", bytes("s")}, {"ITER", number(5, false)}}, Problem::Meaningless, "ITER"},
        Refusal{"TheFirstPairFirst", {{"DPSL", bytes("d")}, {"DPIC", number(-1)}}, Problem::Meaningless, "DPIC"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST(PasscodeWrapped, AWpkyAndTheWrapBit) {
    using Values = bk::ClassKeyValues;
    const std::optional<bk::KeybagValue> none;
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), number(2)}), "w");
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), number(3)}), "w");
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), number(-1)}), "w");          // two's complement
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), number(2, false)}), "w");    // its lowest bits
    EXPECT_EQ(bk::passcode_wrapped(Values{number(4), number(2)}), std::string());  // cannot unwrap
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), number(1)}), std::nullopt);
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), none}), std::nullopt);
    EXPECT_EQ(bk::passcode_wrapped(Values{bytes("w"), bytes("\x02")}), std::nullopt);
    EXPECT_EQ(bk::passcode_wrapped(Values{none, number(2)}), std::nullopt);
    EXPECT_EQ(bk::passcode_wrapped(Values{other(), number(1)}), std::nullopt);
    EXPECT_THROW(bk::passcode_wrapped(Values{other(), number(2)}), bk::UnusableValue);
}

TEST(UnwrapClassKeys, NoneToUnwrapOrOneThatDoesNot) {
    const std::vector<bk::Derivation> derivations{{bk::Hash::Sha1, "salt", 1}};
    EXPECT_THROW(bk::unwrap_class_keys("pw", derivations, {}), bk::NoClassKeys);
    EXPECT_THROW(bk::unwrap_class_keys("pw", derivations, {std::string(40, 'w')}), bk::WrongPassword);
}

}  // namespace
