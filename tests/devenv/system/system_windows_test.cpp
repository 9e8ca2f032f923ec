// The import's and the builder's windows as the system's own dialogs (the Windows target, run
// under a virtual display): the driver library shows them through the runtime's window services,
// a robot thread finds each window, checks its controls against the window's description, fills
// its entries and presses its keys and buttons with window messages, and takes a screenshot of
// it (build/windows-i686/screenshots/); the test then checks what the driver made of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "devenv/window_resources.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/meta_window.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/interface_object.h"
#include "tests/devenv/system/robot.h"
#include "tests/support/scratch_dir.h"

namespace qvl::test {
namespace {

namespace fs = std::filesystem;

// Creates the folder through the error_code overload, so a failure throws nothing. The scripts
// call this on the robot's thread, where an escaping exception would end the whole process.
std::string ShotPath(const char* name) {
    const fs::path dir = fs::path(QVL_BINARY_DIR) / "screenshots";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return (dir / name).string();
}

// Runs the call on this thread while the robot works its windows from another; whatever the
// robot leaves shown is closed, so the call always comes back.
int32_t WithRobot(const std::function<int32_t()>& call, const std::function<void(Robot&)>& script,
                  std::vector<std::string>* failures) {
    // Written by the calling thread and read by the worker, hence atomic.
    std::atomic<bool> done{false};
    // The robot gets this thread's id here, because the call below shows its windows on this
    // thread; inside the lambda the same function would name the worker.
    Robot robot(GetCurrentThreadId());
    std::thread worker([&] {
        script(robot);
        // The 30 seconds start when the script returns, not when the call does. Each round sleeps
        // 300 ms first, so a call that is just finishing after the script's last key or click is
        // not disturbed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Looks again after the sleep: the call may have come back meanwhile, and then there
            // is nothing to close.
            if (!done) robot.Abandon();
        }
    });
    // Blocks this thread for as long as the driver shows windows; the worker ends them by its
    // script or through Abandon.
    const int32_t result = call();
    done = true;
    // The join comes before the failures are read: the vector has no lock, and the worker uses
    // locals of this function.
    worker.join();
    *failures = robot.failures;
    return result;
}

// Puts each failure on its own line. No failures give "", so comparing the result with "" both
// checks the list and prints it when it isn't empty.
std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// Shares one driver and one interface object among the tests, while each test gets its own scratch
// directory. The driver's state carries over: a file name chosen in one import is offered by a
// later one, so the first import test, which expects an empty entry, relies on running before the
// others that choose a file.
class SystemWindowsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        // release() takes the driver out of its unique_ptr, so it stays loaded after this function
        // returns, while the tests still call into it.
        driver_ = orv::Driver::Load(nullptr, &why).release();
        ASSERT_NE(driver_, nullptr) << why;
        driver_->Install();
        ASSERT_EQ(Orv_UseSystemWindows(1), 1);
        // The registration record names the interface factory at +0xBB.
        void* (*factory)() = nullptr;
        // 0xBB is 187, an odd offset, so the pointer stored there isn't aligned; memcpy reads it
        // at any alignment.
        std::memcpy(&factory, static_cast<const char*>(driver_->registration()) + 0xBB,
                    sizeof factory);
        ASSERT_NE(factory, nullptr);
        object_ = static_cast<DevInterface*>(factory());
        ASSERT_NE(object_, nullptr);
    }
    // Runs even when the setup stopped early, hence the null check. The object is released before
    // the windows are switched back.
    static void TearDownTestSuite() {
        if (object_ != nullptr) object_->table->release(object_);
        Orv_UseSystemWindows(0);
    }
    void SetUp() override { scratch_ = std::make_unique<ScratchDir>("windows"); }

    std::string Path(const char* name) const { return scratch_->File(name); }

    // Makes one file with two tables, named file\!A and file\!B. Both have two fields and one key,
    // but only B has a memo, so the memo count tells which table an import took.
    static void MakeTables(const std::string& file) {
        auto a = orv::FileBuilder((file + "\\!A").c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("ID", TYPE_INT32)
                     .Text("NAME", 20)
                     .Key("BY_ID", 0, {1})
                     .Build();
        auto b = orv::FileBuilder((file + "\\!B").c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Text("CODE", 8)
                     .Field("QTY", TYPE_INT16)
                     .Key("BY_CODE", KEY_DUP, {1})
                     .Memo("NOTES", 200, 0)
                     .Build();
        // The error code is read right after each create, so that a failure is tied to its table.
        orv::Call(*a, OP_CREATE);
        ASSERT_EQ(Orv_ERRORCODE(), 0);
        orv::Call(*b, OP_CREATE);
        ASSERT_EQ(Orv_ERRORCODE(), 0);
    }

    // Builds a declaration that has no layout, for the import to fill. The owner is set only when
    // one is given, so a declaration without an owner stays different from one with an empty
    // owner.
    static std::unique_ptr<orv::Declaration> Blank(const std::string& name,
                                                   const char* owner = nullptr) {
        orv::FileBuilder b(name.c_str());
        b.NoLayout();
        if (owner != nullptr) b.Owner(owner);
        return b.Build();
    }

    // Returns 1 when the builder is closed with OK and 0 when it is cancelled; on OK the result
    // replaces the string in the buffer. The table's function takes the size before the buffer.
    static int32_t Edit(char* buffer, uint32_t size) {
        return object_->table->editDriverString(object_, size, buffer);
    }

    // Finds the window by its exact name. An unknown name gives the first window, so the resource
    // must hold at least one, and a mistyped name shows up as layout failures against the wrong
    // description.
    static const WindowDef& Def(const WindowResource& r, const char* name) {
        for (uint32_t i = 0; i < r.nWindows; ++i)
            if (std::strcmp(r.windows[i].name, name) == 0) return r.windows[i];
        return r.windows[0];
    }

    static orv::Driver* driver_;
    static DevInterface* object_;
    std::unique_ptr<ScratchDir> scratch_;
};

orv::Driver* SystemWindowsTest::driver_ = nullptr;
DevInterface* SystemWindowsTest::object_ = nullptr;

TEST_F(SystemWindowsTest, ImportThroughTheFileWindowAndTheTableList) {
    const std::string file = Path("SHOP.QVL");
    MakeTables(file);
    // The empty name is what makes the import ask with the file window.
    auto d = Blank("");
    std::vector<std::string> failures;
    const int32_t result =
        WithRobot([&] { return object_->table->import(object_, d->decl()); },
                  [&](Robot& r) {
                      HWND w = r.Wait("Open Quorvel File");
                      // Returning early is enough: WithRobot then closes what is shown, and the
                      // import comes back with its own result.
                      if (w == nullptr) return;
                      // No driver-string row in the import: it is hidden and the window is a row
                      // lower.
                      r.CheckLayout(w, Def(devenv::ImportResource(), devenv::kFileWindowName),
                                    {devenv::kOptionsPrompt, devenv::kOptionsEntry},
                                    {devenv::kFileOkButton, devenv::kFileCancelButton},
                                    devenv::kFileWindowRow, devenv::kFileWindowRow);
                      HWND name = Robot::Item(w, devenv::kFileNameEntry);
                      if (Robot::Text(name) != "")
                          r.Fail("the file name starts with '" + Robot::Text(name) + "'");
                      r.Type(name, "C:\\DATA\\SHOP.QVL");  // a short name for the picture
                      r.Screenshot(w, ShotPath("import_file_window.png"));
                      // Type replaces the entry's text, so nothing of the picture's name is left
                      // in the real path.
                      r.Type(name, file);
                      r.Press(name, VK_RETURN);

                      // The list comes up because the file holds two tables; a file with a single
                      // table is imported without it.
                      HWND list = r.Wait("Select Quorvel Table");
                      if (list == nullptr) return;
                      r.CheckLayout(list, Def(devenv::ImportResource(), devenv::kTableListName));
                      HWND entry = Robot::Item(list, devenv::kNameEntry);
                      // The first table is selected when the list opens. The text is waited for,
                      // since the dialog fills its controls on the other thread.
                      r.WaitText(entry, "A");
                      r.WaitText(Robot::Item(list, devenv::kPromptText), "Table &Name");
                      // The index counts from 0, so 1 is table B. Waiting for the entry to show
                      // "B" makes sure the selection has arrived before the screenshot and the OK
                      // button.
                      r.ClickListItem(Robot::Item(list, devenv::kNameList), 1);
                      r.WaitText(entry, "B");
                      r.Screenshot(list, ShotPath("import_table_list.png"));
                      r.Click(Robot::Item(list, devenv::kListOkButton));
                  },
                  &failures);
    // Checked before the result, so that a failed step in a window is reported ahead of its
    // consequences.
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, 0);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(d->decl()->fcb, nullptr);
    const Drv_FCB& fcb = *d->decl()->fcb;
    // The import joins the typed path and the chosen table into one name, and keeps the table's
    // bare name in importTable.
    EXPECT_EQ(std::string(fcb.name), file + "\\!B");
    EXPECT_STREQ(fcb.importTable, "B");
    // The unary plus hands the check a value instead of a reference to the field inside the
    // control block.
    EXPECT_EQ(+fcb.nFields, 2u);
    EXPECT_EQ(+fcb.nKeys, 1u);
    EXPECT_EQ(+fcb.nMemos, 1u);
}

TEST_F(SystemWindowsTest, EscapeInTheFileWindowCancels) {
    // The name is given but no such file exists, so the window is shown all the same, and its
    // entry starts empty.
    auto d = Blank(Path("MISSING.QVL"), "secret");
    std::vector<std::string> failures;
    const int32_t result =
        WithRobot([&] { return object_->table->import(object_, d->decl()); },
                  [&](Robot& r) {
                      HWND w = r.Wait("Open Quorvel File");
                      if (w == nullptr) return;
                      if (Robot::Text(Robot::Item(w, devenv::kFileNameEntry)) != "")
                          r.Fail("the missing file's name is shown");
                      HWND owner = Robot::Item(w, devenv::kOwnerEntry);
                      // Tests the style bit rather than the text: with ES_PASSWORD the entry draws
                      // a mask character for each character it holds.
                      if ((GetWindowLongA(owner, GWL_STYLE) & ES_PASSWORD) == 0)
                          r.Fail("the owner entry shows its text");
                      r.Press(Robot::Item(w, devenv::kFileNameEntry), VK_ESCAPE);
                  },
                  &failures);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, err::kNotAvailable);
    // The owner given in the declaration survives the cancelled import.
    EXPECT_STREQ(d->decl()->fcb->owner, "secret");
}

// A named file with one table imports without a window. From an empty name the window asks:
// an owner of blanks is no owner; the next import offers the name chosen, and Cancel gives 37
// and keeps the declaration's owner.
TEST_F(SystemWindowsTest, ImportRemembersTheNameAndTakesNoBlankOwner) {
    const std::string file = Path("ONE.QVL");
    auto table = orv::FileBuilder(file.c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("ID", TYPE_INT32)
                     .Key("BY_ID", 0, {1})
                     .Build();
    orv::Call(*table, OP_CREATE);
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    std::vector<std::string> failures;
    // With an empty script nobody answers a window: one that appeared would be closed by Abandon,
    // not confirmed, so the result 0 speaks for an import that asked nothing.
    auto named = Blank(file);
    EXPECT_EQ(WithRobot([&] { return object_->table->import(object_, named->decl()); },
                        [](Robot&) {}, &failures),
              0);
    EXPECT_EQ(Joined(failures), "");

    auto first = Blank("", "old");
    EXPECT_EQ(WithRobot([&] { return object_->table->import(object_, first->decl()); },
                        [&](Robot& r) {
                            HWND w = r.Wait("Open Quorvel File");
                            if (w == nullptr) return;
                            // The owner is typed first, since Enter in the name entry closes the
                            // window. The declaration starts with the owner "old", so a null owner
                            // afterwards shows that the blanks replaced it.
                            r.Type(Robot::Item(w, devenv::kOwnerEntry), "   ");
                            HWND name = Robot::Item(w, devenv::kFileNameEntry);
                            r.Type(name, file);
                            r.Press(name, VK_RETURN);
                        },
                        &failures),
              0);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(first->decl()->fcb->owner, nullptr);
    EXPECT_EQ(+first->decl()->fcb->nFields, 1u);

    // A new declaration with an empty name: the name the window offers can come only from the
    // import before.
    auto second = Blank("", "kept");
    EXPECT_EQ(WithRobot([&] { return object_->table->import(object_, second->decl()); },
                        [&](Robot& r) {
                            HWND w = r.Wait("Open Quorvel File");
                            if (w == nullptr) return;
                            r.WaitText(Robot::Item(w, devenv::kFileNameEntry), file);
                            r.Click(Robot::Item(w, devenv::kFileCancelButton));
                        },
                        &failures),
              err::kNotAvailable);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_STREQ(second->decl()->fcb->owner, "kept");
}

// The interface object's builder answers feature 2 and no other; an empty string shows an empty
// entry and a ticked box and comes back empty; a result longer than the buffer is cut to it.
TEST_F(SystemWindowsTest, BuilderEmptyStringAndShortBuffer) {
    EXPECT_EQ(object_->table->supports(object_, 2), 1);
    EXPECT_EQ(object_->table->supports(object_, 3), 0);
    char empty[64] = "";
    std::vector<std::string> failures;
    EXPECT_EQ(WithRobot([&] { return Edit(empty, sizeof empty); },
                        [&](Robot& r) {
                            HWND w = r.Wait("Quorvel Driver String Builder");
                            if (w == nullptr) return;
                            if (Robot::Text(Robot::Item(w, devenv::kTcfEntry)) != "")
                                r.Fail("the file entry is not empty");
                            // SendMessageA waits for the window's own thread to answer, so the
                            // state can be read from the robot's thread. A ticked box is the
                            // default and isn't written to the result, which is why the string
                            // comes back empty.
                            if (SendMessageA(Robot::Item(w, devenv::kDecimalCheckBox), BM_GETCHECK,
                                             0, 0) != BST_CHECKED)
                                r.Fail("the box is not ticked");
                            r.Click(Robot::Item(w, devenv::kBuilderOkButton));
                        },
                        &failures),
              1);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_STREQ(empty, "");

    // 28 characters and a NUL in; the 29 of the result are cut to 28.
    char short_[29] = "/TCF=a.tcf /DecimalCheck=OFF";
    EXPECT_EQ(WithRobot([&] { return Edit(short_, sizeof short_); },
                        [&](Robot& r) {
                            HWND w = r.Wait("Quorvel Driver String Builder");
                            if (w != nullptr) r.Click(Robot::Item(w, devenv::kBuilderOkButton));
                        },
                        &failures),
              1);
    EXPECT_EQ(Joined(failures), "");
    // Each written option ends with a space: 17 + 1 characters for the first and 10 + 1 for the
    // second make 29, and the cut drops the last space. The explicit length compares the 28
    // characters without relying on the NUL.
    EXPECT_EQ(std::string(short_, sizeof short_ - 1), "/DECIMALCHECK=OFF /TCF=a.tcf");
}

TEST_F(SystemWindowsTest, BuilderShowsTheStringAndWritesItBack) {
    char buffer[256] = "/TCF=C:\\SHARED\\APP.TCF /DecimalCheck=OFF";
    std::vector<std::string> failures;
    const int32_t result = WithRobot(
        [&] { return Edit(buffer, sizeof buffer); },
        [&](Robot& r) {
            HWND w = r.Wait("Quorvel Driver String Builder");
            if (w == nullptr) return;
            const WindowDef& def = Def(devenv::BuilderResource(), devenv::kBuilderWindowName);
            r.CheckLayout(w, def);
            r.CheckTips(w, def);
            // The path must reach the entry with its case and backslashes unchanged.
            r.WaitText(Robot::Item(w, devenv::kTcfEntry), "C:\\SHARED\\APP.TCF");
            if (SendMessageA(Robot::Item(w, devenv::kDecimalCheckBox), BM_GETCHECK, 0, 0) !=
                BST_UNCHECKED)
                r.Fail("the box is ticked");
            r.Screenshot(w, ShotPath("builder_window.png"));
            r.Click(Robot::Item(w, devenv::kBuilderOkButton));
        },
        &failures);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, 1);
    // The string is written anew rather than patched: DECIMALCHECK comes first, the option names
    // are in capitals, and a space follows each option.
    EXPECT_STREQ(buffer, "/DECIMALCHECK=OFF /TCF=C:\\SHARED\\APP.TCF ");
}

TEST_F(SystemWindowsTest, BuilderReportsAnUnknownOptionAndTakesWhatIsTyped) {
    char buffer[256] = "/FULLBUILD=ON /DecimalCheck=OFF";
    std::vector<std::string> failures;
    const int32_t result =
        WithRobot([&] { return Edit(buffer, sizeof buffer); },
                  [&](Robot& r) {
                      // A message box is found by the text it shows, hence the null caption. It
                      // comes before the builder's window, which appears only after the box is
                      // answered.
                      HWND box = r.Wait(nullptr, "FULLBUILD is not a valid switch");
                      if (box == nullptr) return;
                      r.Press(box, VK_RETURN);
                      HWND w = r.Wait("Quorvel Driver String Builder");
                      if (w == nullptr) return;
                      r.Type(Robot::Item(w, devenv::kTcfEntry), "D:\\LOGS\\RUN.TCF");
                      // /DecimalCheck=OFF left the box unticked, so this click ticks it.
                      r.Click(Robot::Item(w, devenv::kDecimalCheckBox));
                      r.Press(Robot::Item(w, devenv::kTcfEntry), VK_RETURN);
                  },
                  &failures);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, 1);
    // The unknown option is dropped, and DECIMALCHECK is missing because the box is ticked again.
    EXPECT_STREQ(buffer, "/TCF=D:\\LOGS\\RUN.TCF ");
}

TEST_F(SystemWindowsTest, BuilderEscapeLeavesTheBufferAlone) {
    char buffer[64] = "/TCF=A.TCF";
    std::vector<std::string> failures;
    const int32_t result = WithRobot([&] { return Edit(buffer, sizeof buffer); },
                                     [&](Robot& r) {
                                         HWND w = r.Wait("Quorvel Driver String Builder");
                                         if (w == nullptr) return;
                                         HWND entry = Robot::Item(w, devenv::kTcfEntry);
                                         // Gives Escape a change to discard.
                                         r.Type(entry, "B.TCF");
                                         r.Press(entry, VK_ESCAPE);
                                     },
                                     &failures);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, 0);
    // A string written back would end with a space; its absence shows that the buffer wasn't
    // rewritten even with equal content.
    EXPECT_STREQ(buffer, "/TCF=A.TCF");
}

// Help, by its button and by F1, shows the window's help in a message box over it: the caption
// and the explanations of the entry and the check box. The window stays open.
TEST_F(SystemWindowsTest, BuilderHelpShowsTheWindowsHelp) {
    char buffer[64] = "/TCF=A.TCF";
    std::vector<std::string> failures;
    const int32_t result = WithRobot(
        [&] { return Edit(buffer, sizeof buffer); },
        [&](Robot& r) {
            HWND w = r.Wait("Quorvel Driver String Builder");
            if (w == nullptr) return;
            HWND entry = Robot::Item(w, devenv::kTcfEntry);
            // The first round opens the help with the button, the second with F1 on the entry.
            for (int how = 0; how < 2; ++how) {
                if (how == 0)
                    r.Click(Robot::Item(w, devenv::kHelpButton));
                else
                    r.Press(entry, VK_F1);
                HWND box = r.Wait(nullptr, "Specifies a transaction control file");
                if (box == nullptr) return;
                if (Robot::Text(box) != "Quorvel Driver String Builder - Help")
                    r.Fail("help caption " + Robot::Text(box));
                // Wait returns the dialog that shows the text, so getting the same handle proves
                // that all the parts stand in one box.
                for (const char* part :
                     {"Transaction Control File:", "Check Decimal Places", "Some older versions"})
                    if (r.Wait(nullptr, part) != box) r.Fail(std::string("help without ") + part);
                if (how == 0) r.Screenshot(box, ShotPath("builder_help.png"));
                r.Press(box, VK_RETURN);
                // Allows the box up to 800 * 25 ms = 20 seconds to go. The next round must not
                // start earlier, or its Wait could find the old box.
                for (int i = 0; i < 800 && IsWindow(box); ++i) Sleep(25);
                if (IsWindow(box)) r.Fail("the help stays");
            }
            // Escape reaches the builder only if it is still open, and the result 0 then comes
            // from this key.
            r.Press(entry, VK_ESCAPE);
        },
        &failures);
    EXPECT_EQ(Joined(failures), "");
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(buffer, "/TCF=A.TCF");
}

}  // namespace
}  // namespace qvl::test
