// The driver-string parser with the builder window's two switches: what a string sets, what it
// complains about through the message box, and the string built back from the values.
#include "options/driver_string_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/runtime.h"

namespace qvl::options {
namespace {

// The messages shown since the last clear, in order.
std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::istringstream log(Orv_WindowLog());
    const std::string prefix = "message Driver String: ";
    for (std::string line; std::getline(log, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

// The builder window's registration: TCF bound to a 256-byte field, DecimalCheck to a byte with
// the default 1.
struct BuilderSwitches {
    char tcf[256];
    uint8_t check = 7;
    DriverStringParser parser;

    BuilderSwitches() {
        std::memset(tcf, 'x', sizeof tcf);
        parser.AddStringSwitch("TCF", tcf, sizeof tcf);
        parser.AddBooleanSwitch("DecimalCheck", "ON", "OFF", &check, 1);
    }
    void Parse(const std::string& text) {
        Orv_ClearWindowScript();
        parser.ParseDriverString(text.c_str(), static_cast<uint32_t>(text.size() + 1));
    }
    std::string Build() {
        char out[1024];
        parser.BuildDriverString(out, sizeof out);
        return out;
    }
};

TEST(DriverStringParserTest, RegistrationClipsAndUpperCasesNames) {
    BuilderSwitches b;
    EXPECT_EQ(b.tcf[0], '\0');
    EXPECT_EQ(b.check, 1);
    ASSERT_EQ(b.parser.SwitchCount(), 2u);
    EXPECT_STREQ(b.parser.Switch(1)->name, "TCF");
    EXPECT_STREQ(b.parser.Switch(2)->name, "DECIMALCHECK");
    EXPECT_STREQ(b.parser.Switch(2)->defaultValue, "1");

    DriverStringParser p;
    char v[4];
    p.AddStringSwitch("a-name-far-longer-than-its-thirty-byte-field   ", v, sizeof v);
    EXPECT_STREQ(p.Switch(1)->name, "A-NAME-FAR-LONGER-THAN-ITS-TH");
}

struct ParseCase {
    const char* text;
    const char* tcf;
    int check;
    std::vector<std::string> messages;
};

TEST(DriverStringParserTest, ParsesStringsIntoTheBoundValues) {
    const std::string poorly = "Poorly formed driver string.  ";
    const ParseCase cases[] = {
        {"", "", 1, {}},
        {"  \t ", "", 1, {}},
        {"TCF=C:\\DATA\\X.TCF", "C:\\DATA\\X.TCF", 1, {}},
        {"/TCF C:\\DATA\\X.TCF", "C:\\DATA\\X.TCF", 1, {}},
        {"/TCF = C:\\DATA\\X.TCF   ", "C:\\DATA\\X.TCF", 1, {}},
        {"/tcf='C:\\My Data\\it''s.tcf'", "C:\\My Data\\it's.tcf", 1, {}},
        {"/TCF='' /DecimalCheck=Off", "", 0, {}},
        {"/TCF='", "'", 1, {}},
        {"/TCF=it's", "it's", 1, {}},
        {"/TCF='/data/app.tcf' /DecimalCheck=off", "/data/app.tcf", 0, {}},
        {"/TCF='/a''b/c.tcf'", "/a'b/c.tcf", 1, {}},
        {"/TCF/DecimalCheck=off", "", 0, {}},
        {"/DecimalCheck=OFF /decimalcheck=on", "", 1, {}},
        {"/DecimalCheck='OFF'",
         "",
         1,
         {"DECIMALCHECK has an incorrect value of 'OFF'.  Value ignored,"}},
        {"/DecimalCheck=yes",
         "",
         1,
         {"DECIMALCHECK has an incorrect value of yes.  Value ignored,"}},
        {"/DecimalCheck", "", 1, {poorly + "DECIMALCHECK has no value"}},
        {"/DecimalCheck=  ", "", 1, {poorly + "DECIMALCHECK has no value"}},
        {"/Fast=1 /TCF=a.tcf", "a.tcf", 1, {poorly + "Fast is not a valid switch"}},
        {"/ZZZ /TCF=b /=c /AAA",
         "b",
         1,
         {poorly + "ZZZ is not a valid switch", poorly + " is not a valid switch",
          poorly + "AAA is not a valid switch"}},
        {"/TC=a /TCFX=b",
         "",
         1,
         {poorly + "TC is not a valid switch", poorly + "TCFX is not a valid switch"}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        BuilderSwitches b;
        b.Parse(c.text);
        EXPECT_STREQ(b.tcf, c.tcf);
        EXPECT_EQ(b.check, c.check);
        EXPECT_EQ(Messages(), c.messages);
    }
}

struct BuildCase {
    const char* tcf;
    int check;
    const char* built;
    const char* tcfReadBack;  // what the built string gives back
};

TEST(DriverStringParserTest, BuildsOnlyWhatDiffersFromTheDefaults) {
    const BuildCase cases[] = {
        {"", 1, "", ""},
        {"   ", 1, "", ""},  // blanks compare equal to the empty default
        {"", 0, "/DECIMALCHECK=OFF ", ""},
        {"a.tcf", 1, "/TCF=a.tcf ", "a.tcf"},
        {"C:\\My Data\\it's.tcf", 0, "/DECIMALCHECK=OFF /TCF='C:\\My Data\\it''s.tcf' ",
         "C:\\My Data\\it's.tcf"},
        {"tab\there", 1, "/TCF='tab\there' ", "tab\there"},
        {"/data/app.tcf", 0, "/DECIMALCHECK=OFF /TCF='/data/app.tcf' ", "/data/app.tcf"},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.tcf);
        BuilderSwitches b;
        b.Parse("");  // parsing puts the switches in name order
        std::strcpy(b.tcf, c.tcf);
        b.check = static_cast<uint8_t>(c.check);
        EXPECT_EQ(b.Build(), c.built);
        // What was built reads back as the same values.
        BuilderSwitches again;
        again.Parse(b.Build());
        EXPECT_EQ(Messages(), std::vector<std::string>{});
        EXPECT_STREQ(again.tcf, c.tcfReadBack);
        EXPECT_EQ(again.check, c.check);
    }
}

TEST(DriverStringParserTest, BuildIsCutToTheBuffer) {
    BuilderSwitches b;
    b.Parse("/TCF=abcdef /DecimalCheck=off");
    char out[12];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(b.parser.BuildDriverString(out, 8), 7u);
    EXPECT_STREQ(out, "/DECIMA");
    EXPECT_EQ(out[8], '#');
    EXPECT_EQ(b.parser.BuildDriverString(out, 0), 0u);
    EXPECT_EQ(out[0], '/');
}

// Names and values are read up to 254 characters and the rest skipped; a value is cut again to
// the bound variable; the string ends at its size when no NUL comes first.
TEST(DriverStringParserTest, LongTextsAreCutNeverOverrun) {
    const std::string poorly = "Poorly formed driver string.  ";
    {
        BuilderSwitches b;
        b.Parse("/TCF=" + std::string(300, 'v') + "/DecimalCheck=OFF");
        EXPECT_EQ(std::string(b.tcf), std::string(254, 'v'));
        EXPECT_EQ(b.check, 0);
    }
    {
        BuilderSwitches b;
        b.Parse("/" + std::string(400, 'N') + "=1 /TCF=t");
        EXPECT_EQ(Messages(), std::vector<std::string>{poorly + std::string(254, 'N') +
                                                       " is not a valid switch"});
        EXPECT_STREQ(b.tcf, "t");
    }
    {
        // A small bound variable sits between two guards that must stay untouched.
        struct {
            char before[8];
            char value[6];
            char after[8];
        } guarded;
        std::memset(&guarded, '#', sizeof guarded);
        DriverStringParser p;
        p.AddStringSwitch("NAME", guarded.value, sizeof guarded.value);
        Orv_ClearWindowScript();
        const char text[] = "/NAME='a longer value'";
        p.ParseDriverString(text, sizeof text);
        EXPECT_STREQ(guarded.value, "a lon");
        EXPECT_EQ(std::string(guarded.before, 8), std::string(8, '#'));
        EXPECT_EQ(std::string(guarded.after, 8), std::string(8, '#'));
    }
    {
        BuilderSwitches b;
        const char text[] = {'/', 'T', 'C', 'F', '=', 'a', 'b', 'c'};  // no NUL
        b.parser.ParseDriverString(text, 7);
        EXPECT_STREQ(b.tcf, "ab");
    }
}

}  // namespace
}  // namespace qvl::options
