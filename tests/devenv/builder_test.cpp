// The driver-string builder: its object's operations and the edit of a driver string on the
// scripted windows.
#include <cstring>

#include "devenv/meta_window.h"
#include "interface/interface_object.h"
#include "tests/devenv/devenv_fixture.h"

namespace qvl::test {
namespace {

// Each test gets its own builder, called through its function table. Steps queued with Press, Type
// and Key must be scripted before Edit, because editDriverString runs the whole window and comes
// back only with the outcome: 1 for accepted, 0 for given up.
class BuilderTest : public DevenvTest {
  protected:
    void SetUp() override {
        DevenvTest::SetUp();
        builder_ = devenv::NewMetaWindow();
        ASSERT_NE(builder_, nullptr);
    }
    void TearDown() override {
        // A new builder starts at count 0, so this one release frees it as long as a test has left
        // no references of its own.
        if (builder_ != nullptr) builder_->table->release(builder_);
        DevenvTest::TearDown();
    }
    // Edits `text` in a buffer of `size` bytes; the buffer's contents afterwards.
    std::string Edit(const std::string& text, int32_t* result, uint32_t size = 256) {
        // The filler is not NUL, so a result left without its terminator shows up as trailing
        // filler, and strnlen keeps the read within `size`.
        std::string buffer(size, '\x7F');
        std::memcpy(buffer.data(), text.c_str(), std::min<std::size_t>(text.size() + 1, size));
        *result = builder_->table->editDriverString(builder_, size, buffer.data());
        return std::string(buffer.c_str(), strnlen(buffer.c_str(), size));
    }
    IDRVMETAWINDOW* builder_ = nullptr;
};

TEST_F(BuilderTest, CountsReferencesAndAnswersFeatures) {
    EXPECT_EQ(builder_->table->supports(builder_, kFeatureDriverStringBuilder), 1);
    EXPECT_EQ(builder_->table->supports(builder_, 3), 0);
    EXPECT_EQ(builder_->table->supports(builder_, kFeatureImport), 0);
    // The count goes from 0 up to 2 and back: release returns what is left, so 1 and then 0, and
    // only a further release at 0 destroys the object.
    builder_->table->addRef(builder_);
    builder_->table->addRef(builder_);
    EXPECT_EQ(builder_->table->release(builder_), 1u);
    EXPECT_EQ(builder_->table->release(builder_), 0u);
    EXPECT_EQ(builder_->table->release(builder_), 0u) << "the release at 0 frees the object";
    // TearDown would otherwise release the freed object again.
    builder_ = nullptr;
}

TEST_F(BuilderTest, EditsTheDriverString) {
    struct Case {
        const char* what;
        const char* before;
        void (*script)();
        int32_t result;
        const char* after;
        const char* shown;  // what the window showed first: its entry and check box
    };
    // Control 1 is the entry, 2 browse, 3 the check box, 4 OK and 5 Cancel. Accepting rebuilds the
    // string: /DECIMALCHECK=OFF first, and only when the box is off, then /TCF, each followed by a
    // space. The typed path, with its blank and quote, comes back in single quotes with the inner
    // quote doubled. Giving up leaves the buffer as it was, even after typing.
    const Case cases[] = {
        {"empty", "", [] { Press(kBuilderWindow, 4); }, 1, "", "entry 1 \ncheck 3 1"},
        {"both options, OK unchanged", "/TCF=C:\\SHARED\\APP.TCF /DecimalCheck=OFF",
         [] { Press(kBuilderWindow, 4); }, 1, "/DECIMALCHECK=OFF /TCF=C:\\SHARED\\APP.TCF ",
         "entry 1 C:\\SHARED\\APP.TCF\ncheck 3 0"},
        {"typed, Enter", "",
         [] {
             Type(kBuilderWindow, 1, "C:\\My Data\\it's.tcf");
             Type(kBuilderWindow, 3, "0");
             Key(kBuilderWindow, 13);
         },
         1, "/DECIMALCHECK=OFF /TCF='C:\\My Data\\it''s.tcf' ", "entry 1 \ncheck 3 1"},
        {"browsed", "/DecimalCheck=OFF",
         [] {
             Press(kBuilderWindow, 2);
             Orv_ScriptFileDialog("D:\\LOGS\\RUN.TCF");
             Press(kBuilderWindow, 4);
         },
         1, "/DECIMALCHECK=OFF /TCF=D:\\LOGS\\RUN.TCF ", "entry 1 \ncheck 3 0"},
        {"Cancel", "/TCF=A.TCF",
         [] {
             Type(kBuilderWindow, 1, "B.TCF");
             Press(kBuilderWindow, 5);
         },
         0, "/TCF=A.TCF", "entry 1 A.TCF\ncheck 3 1"},
        {"Esc", "/TCF=A.TCF", [] { Key(kBuilderWindow, 27); }, 0, "/TCF=A.TCF",
         "entry 1 A.TCF\ncheck 3 1"},
        {"closed", "/TCF=A.TCF", [] {}, 0, "/TCF=A.TCF", "entry 1 A.TCF\ncheck 3 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Steps an earlier case left unused would otherwise drive this case's window.
        Orv_ClearWindowScript();
        c.script();
        int32_t result = -1;
        EXPECT_EQ(Edit(c.before, &result), c.after);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(Logged(std::string("open P3$BUILDERWINDOW\n") + c.shown)) << Orv_WindowLog();
        EXPECT_EQ(Orv_MessageBoxCount(), 0);
    }
}

TEST_F(BuilderTest, UnknownOptionIsReportedAndDropped) {
    Press(kBuilderWindow, 4);
    int32_t result = -1;
    // The bad switch costs one message box, but the window still takes the OK and the result holds
    // the known option alone.
    EXPECT_EQ(Edit("/FULLBUILD=ON /TCF=X.TCF", &result), "/TCF=X.TCF ");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(Orv_MessageBoxCount(), 1);
    EXPECT_STREQ(Orv_LastMessageBox(),
                 "Poorly formed driver string.  FULLBUILD is not a valid switch");
}

TEST_F(BuilderTest, BrowseAndHelpKeepTheWindowOpen) {
    Press(kBuilderWindow, 6);
    Press(kBuilderWindow, 2);
    // A null answer stands for a cancelled dialog, so the entry keeps KEEP.TCF.
    Orv_ScriptFileDialog(nullptr);
    Press(kBuilderWindow, 4);
    int32_t result = -1;
    EXPECT_EQ(Edit("/TCF=KEEP.TCF", &result), "/TCF=KEEP.TCF ");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(Logged("help ~DrvStrQvl"));
    EXPECT_TRUE(Logged("filedialog Select Transaction Control File flags 17"));
}

TEST_F(BuilderTest, ResultIsCutToTheBuffer) {
    // Only the trailing space is lost to the cut, and the call still returns 1.
    Press(kBuilderWindow, 4);
    int32_t result = -1;
    // 28 characters and a NUL in; the 29 of the result are cut to 28.
    EXPECT_EQ(Edit("/TCF=a.tcf /DecimalCheck=OFF", &result, 29), "/DECIMALCHECK=OFF /TCF=a.tcf");
    EXPECT_EQ(result, 1);
}

// The interface object makes its builder and forwards to it.
TEST_F(BuilderTest, InterfaceObjectForwards) {
    // Must come before CreateInterfaceObject, which makes its builder through this factory.
    SetMetaWindowFactory(&devenv::NewMetaWindow);
    auto* o = static_cast<DevInterface*>(CreateInterfaceObject());
    ASSERT_NE(o->builder, nullptr);
    EXPECT_EQ(o->table->supports(o, kFeatureImport), 1);
    EXPECT_EQ(o->table->supports(o, kFeatureDriverStringBuilder), 1);
    EXPECT_EQ(o->table->supports(o, 3), 0);
    Press(kBuilderWindow, 4);
    char buffer[64] = "/DecimalCheck=OFF";
    EXPECT_EQ(o->table->editDriverString(o, sizeof buffer, buffer), 1);
    EXPECT_STREQ(buffer, "/DECIMALCHECK=OFF ");
    EXPECT_EQ(o->table->release(o), 1) << "the object and its builder are freed";
    // The factory setting outlives the object, so it is taken back for later tests.
    SetMetaWindowFactory(nullptr);
}

}  // namespace
}  // namespace qvl::test
