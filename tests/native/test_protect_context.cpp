// The context framing of the Windows data protection, which cannot run here: what goes to DPAPI
// and what comes back from it.
#include <gtest/gtest.h>

#include <string>

#include "core/common/errors.hpp"
#include "core/protect/context.hpp"

using qm::protect::with_context;
using qm::protect::without_context;

TEST(ProtectContext, RoundTrips) {
    const std::string data("rec\0ord", 7);
    for (const std::string& context : {std::string(), std::string("a.record"), std::string(300, 'x')})
        EXPECT_EQ(without_context(with_context(data, context), context), data);
    EXPECT_EQ(with_context("d", "ab"), std::string("\x02\0\0\0abd", 7));
}

TEST(ProtectContext, RefusesAnotherNameOrShortBytes) {
    const std::string framed = with_context("data", "a.record");
    for (const std::string wrong : {"b.record", "a.recor", "a.record.", ""})
        EXPECT_THROW(without_context(framed, wrong), qm::CryptoError) << wrong;
    for (const std::string& bad : {std::string(), std::string("\x01\0\0", 3),
                                   std::string("\xff\xff\xff\xff"
                                               "ab",
                                               6)})
        EXPECT_THROW(without_context(bad, "ab"), qm::CryptoError);
}
