/*
 * Raises corruption errors under chosen contexts and checks where the report lands: in the file
 * error when armed, in the runtime error when not. The exception carries the site code either way.
 * The context, message 4101 and the error state outlive a test, so the fixture restores or clears
 * them afterwards.
 */
#include "engine/corruption.h"

#include <gtest/gtest.h>

#include <string>

#include "host/runtime.h"

namespace qvl {
namespace {

class CorruptionTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = CurrentCorruptionContext(); }
    void TearDown() override {
        CurrentCorruptionContext() = saved_;
        Orv_SetMsg(4101, nullptr);
        Orv_clearerror();
    }

    // Raises under the given context and returns the delivered site code.
    static uint32_t Raise(bool armed, const char* hostFile, uint32_t site) {
        CurrentCorruptionContext() = {armed, hostFile};
        try {
            RaiseCorruption(site);
        } catch (const CorruptionError& e) {
            return e.site;
        }
        // Reached only if nothing was thrown; 0 then fails the comparison with the site code.
        return 0;
    }

    CorruptionContext saved_;
};

TEST_F(CorruptionTest, ReportDependsOnArmedFlagAndHostFile) {
    struct Case {
        bool armed;
        const char* hostFile;
        const char* hostMessage;
        const char* fileError;     // null: the file error stays unset
        const char* runtimeError;  // null: no runtime error
    };
    // A missing host file changes the text, not the channel: armed, a general text replaces even
    // the host's message; unarmed, only the code in brackets is left.
    const Case cases[] = {
        {true, "CUST.QVL", nullptr, "Possible data corruption in file", nullptr},
        {true, "CUST.QVL", "Damaged file", "Damaged file", nullptr},
        {true, nullptr, "Damaged file", "Quorvel File Driver Error", nullptr},
        {false, "CUST.QVL", nullptr, nullptr, "Possible data corruption in file (1602)"},
        {false, nullptr, nullptr, nullptr, " (1602)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.armed ? "armed " : "unarmed ") +
                     (c.hostFile ? c.hostFile : "-"));
        Orv_clearerror();
        Orv_SetMsg(4101, c.hostMessage);
        // The count is compared with its value before the raise, so earlier runtime errors don't
        // matter.
        const int32_t rterrs = Orv_RTERRORCOUNT();
        // Armed or not, the failed operation never continues past the check.
        EXPECT_EQ(Raise(c.armed, c.hostFile, 1602), 1602u);
        if (c.fileError) {
            EXPECT_STREQ(Orv_FILEERROR(), c.fileError);
            EXPECT_STREQ(Orv_FILEERRORCODE(), "1602");
        } else {
            EXPECT_STREQ(Orv_FILEERRORCODE(), "");
        }
        if (c.runtimeError) {
            EXPECT_EQ(Orv_RTERRORCOUNT(), rterrs + 1);
            EXPECT_STREQ(Orv_RTERRORTEXT(), c.runtimeError);
        } else {
            EXPECT_EQ(Orv_RTERRORCOUNT(), rterrs);
        }
    }
}

// The cut comes before the code is added: 300 characters become 219, and " (2352)" brings the
// runtime text to 226.
TEST_F(CorruptionTest, HostMessageIsCutAt219Characters) {
    const std::string longText(300, 'x');
    Orv_SetMsg(4101, longText.c_str());
    Raise(true, "F", 522);
    EXPECT_EQ(std::string(Orv_FILEERROR()), std::string(219, 'x'));
    Raise(false, "F", 2352);
    EXPECT_EQ(std::string(Orv_RTERRORTEXT()), std::string(219, 'x') + " (2352)");
}

// Each code must be less than the next, which also rules out duplicates anywhere in the table.
TEST(SiteCodes, AreDistinctAndAscending) {
    for (size_t i = 1; i < std::size(kAllSites); ++i)
        EXPECT_LT(SiteCode(kAllSites[i - 1]), SiteCode(kAllSites[i]));
}

}  // namespace
}  // namespace qvl
