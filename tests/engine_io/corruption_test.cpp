#include "engine/corruption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl {
namespace {

struct Report {
    std::string call, text, code;
};
std::vector<Report> g_reports;
const char* g_hostMessage = nullptr;

class CorruptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_reports.clear();
        g_hostMessage = nullptr;
        CorruptionHooks hooks;
        hooks.getMessage = [](uint32_t number) -> const char* {
            return number == 4101 ? g_hostMessage : nullptr;
        };
        hooks.setFileError = [](const char* text, const char* code) {
            g_reports.push_back({"setfileerror", text, code});
        };
        hooks.runtimeError = [](int code, const char* text) {
            g_reports.push_back({"rterr", text, std::to_string(code)});
        };
        SetCorruptionHooks(hooks);
        saved_ = CurrentCorruptionContext();
    }
    void TearDown() override {
        CurrentCorruptionContext() = saved_;
        SetCorruptionHooks({});
    }

    // Raises under the given context and returns the delivered site code.
    static uint32_t Raise(bool armed, const char* hostFile, uint32_t site) {
        CurrentCorruptionContext() = {armed, hostFile};
        try {
            RaiseCorruption(site);
        } catch (const CorruptionError& e) {
            return e.site;
        }
        return 0;
    }

    CorruptionContext saved_;
};

TEST_F(CorruptionTest, ReportDependsOnArmedFlagAndHostFile) {
    struct Case {
        bool armed;
        const char* hostFile;
        const char* hostMessage;
        Report expected;
    };
    const Case cases[] = {
        {true, "CUST.QVL", nullptr, {"setfileerror", "Possible data corruption in file", "1602"}},
        {true, "CUST.QVL", "Damaged file", {"setfileerror", "Damaged file", "1602"}},
        {true, nullptr, "Damaged file", {"setfileerror", "Quorvel File Driver Error", "1602"}},
        {false, "CUST.QVL", nullptr, {"rterr", "Possible data corruption in file (1602)", "0"}},
        {false, nullptr, nullptr, {"rterr", " (1602)", "0"}},
    };
    for (const Case& c : cases) {
        g_reports.clear();
        g_hostMessage = c.hostMessage;
        // Armed or not, the failed operation never continues past the check.
        EXPECT_EQ(Raise(c.armed, c.hostFile, 1602), 1602u);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_EQ(g_reports[0].call, c.expected.call);
        EXPECT_EQ(g_reports[0].text, c.expected.text);
        EXPECT_EQ(g_reports[0].code, c.expected.code);
    }
}

TEST_F(CorruptionTest, HostMessageIsCutAt219Characters) {
    const std::string longText(300, 'x');
    g_hostMessage = longText.c_str();
    Raise(true, "F", 522);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].text, std::string(219, 'x'));

    g_reports.clear();
    Raise(false, "F", 2352);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].text, std::string(219, 'x') + " (2352)");
}

TEST_F(CorruptionTest, WithoutHooksItOnlyThrows) {
    SetCorruptionHooks({});
    EXPECT_EQ(Raise(true, "F", SiteCode(Site::kShortRead)), 2172u);
    EXPECT_TRUE(g_reports.empty());
}

TEST(SiteCodes, AreDistinctAndAscending) {
    for (size_t i = 1; i < std::size(kAllSites); ++i)
        EXPECT_LT(SiteCode(kAllSites[i - 1]), SiteCode(kAllSites[i]));
    EXPECT_EQ(std::size(kAllSites), 34u);
}

}  // namespace
}  // namespace qvl
