// Headless windows driven by a script, file dialogs, message boxes and queues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/runtime.h"

namespace qvl {
namespace {

// Scripts and events refer to controls by the number in the first column. The column before the
// last pointer is the index of the bound variable: 0 for the entry, 1 for the check box and -1 for
// buttons, which have none.
const ControlDef kControls[] = {
    {1, CTL_ENTRY, "?SELF:TCF", "s255", 83, 4, 129, 10, 0, 0, nullptr},
    {2, CTL_BUTTON, "?LOOKUPFILE", "...", 215, 3, 12, 12, 0, -1, nullptr},
    {3, CTL_CHECK, "?SELF:CDD", "&Check", 4, 20, 0, 0, 0, 1, nullptr},
    {4, CTL_BUTTON, "?OK", "&OK", 4, 33, 45, 14, 0, -1, nullptr},
    {5, CTL_BUTTON, "?CANCEL", "Cancel", 126, 33, 45, 14, CTL_FLAG_ESC, -1, nullptr},
};
const WindowDef kWindows[] = {
    {"P3$TESTWINDOW", "Test Window", "~Topic", 230, 51, kControls, 5, nullptr, 0}};
const WindowResource kResource{"DABDUMP", "test$window", kWindows, 1};

// A dialog loop as a driver would write it: "..." runs the file dialog on the entry's
// variable, OK gives 1, Cancel or closing gives 0.
int RunDialog(char* tcf, std::uint8_t* cdd) {
    // The order must match the variable indexes in kControls. The size of 256 is a promise about
    // the caller's array, because only a pointer arrives here.
    BoundVar vars[] = {{tcf, 256, TYPE_ZTEXT}, {cdd, 1, TYPE_UINT8}};
    Window* w = Orv_pwopen(&kResource, "P3$TESTWINDOW", vars, 2);
    if (!w) return -1;
    Orv_OPENwindow(w);
    // Control 0 addresses the window itself, so this changes its title.
    Orv_SetPropS(w, 0, PROP_TEXT, "Renamed");
    int result = 0;
    Orv_StartEventLoop(w);
    // The loop ends when no event is left. A close event does not end it directly: it is skipped,
    // and the next call returns 0.
    while (std::int32_t e = Orv_EVENT(w)) {
        if (e == EVENT_CLOSEWINDOW) continue;
        // Escape is posted as an accept of Cancel, so the key and the button share the one branch
        // below.
        if (e == EVENT_KEY && Orv_KEYCODE(w) == 27) Orv_POST(w, EVENT_ACCEPTED, 5);
        // Gives the number of the accepted control. Other events fall through to the default
        // branch.
        switch (Orv_ACCEPTED(w)) {
            case 2:
                Orv_FILEDIALOG("Select File", tcf, 256, "All|*.*", 17);
                break;
            case 4:
                result = 1;
                Orv_POST(w, EVENT_CLOSEWINDOW, 0);
                break;
            case 5:
                result = 0;
                Orv_POST(w, EVENT_CLOSEWINDOW, 0);
                break;
            default:
                break;
        }
    }
    Orv_EndEventLoop(w);
    // The properties are read after the loop but before the window is freed, since the texts are
    // looked up through it.
    EXPECT_STREQ(Orv_GetPropS(w, 0, PROP_TEXT), "Renamed");
    EXPECT_STREQ(Orv_GetPropS(w, 4, PROP_TEXT), "&OK");
    Orv_freewindow(w);
    return result;
}

TEST(WindowsTest, ScriptedTypingBrowsingAndOk) {
    Orv_ClearWindowScript();
    char tcf[256] = "old";
    std::uint8_t cdd = 1;
    // The order of the script matters: the typed name is stored first and the file dialog then
    // replaces it, so the final value shows that the dialog ran later.
    Orv_ScriptType("P3$TESTWINDOW", 1, "typed.tcf");
    Orv_ScriptType("P3$TESTWINDOW", 3, "0");
    Orv_ScriptWindowEvent("P3$TESTWINDOW", EVENT_ACCEPTED, 2, 0);
    // The dialog's answer is queued on its own and used when the accept of control 2 opens the
    // dialog.
    Orv_ScriptFileDialog("C:\\SHARED\\APP.TCF");
    Orv_ScriptWindowEvent("P3$TESTWINDOW", EVENT_ACCEPTED, 4, 0);
    EXPECT_EQ(RunDialog(tcf, &cdd), 1);
    EXPECT_STREQ(tcf, "C:\\SHARED\\APP.TCF");
    EXPECT_EQ(cdd, 0);
    std::string log = Orv_WindowLog();
    EXPECT_NE(log.find("open P3$TESTWINDOW"), std::string::npos);
    EXPECT_NE(log.find("filedialog Select File flags 17"), std::string::npos);
    EXPECT_NE(log.find("close P3$TESTWINDOW"), std::string::npos);
}

TEST(WindowsTest, EscapeCancelsAndAnEmptyScriptCloses) {
    Orv_ClearWindowScript();
    char tcf[256] = "keep";
    std::uint8_t cdd = 1;
    Orv_ScriptWindowEvent("P3$TESTWINDOW", EVENT_ACCEPTED, 2, 0);  // browse, then cancel it
    // A null answer means that the user cancelled, and the entry's variable must stay as it was.
    Orv_ScriptFileDialog(nullptr);
    Orv_ScriptWindowEvent("P3$TESTWINDOW", EVENT_KEY, 0, 27);
    EXPECT_EQ(RunDialog(tcf, &cdd), 0);
    EXPECT_STREQ(tcf, "keep");
    // With the script used up the window closes without an accept, so the result is still its
    // initial 0.
    EXPECT_EQ(RunDialog(tcf, &cdd), 0);  // nothing scripted: the window just closes
    EXPECT_EQ(Orv_pwopen(&kResource, "P9$NOWINDOW", nullptr, 0), nullptr);
}

// A masked entry's text never reaches the log, however it is set.
TEST(WindowsTest, AMaskedEntrysTextSetByPropertyIsNotLogged) {
    // The resource points to the window list, which points to these controls, so all three stay in
    // scope until the window is freed.
    const ControlDef controls[] = {
        {1, CTL_ENTRY, "?OWNER", "s64", 4, 4, 100, 10, CTL_FLAG_PASSWORD, 0, nullptr}};
    const WindowDef windows[] = {{"P3$SECRET", "Owner", "", 110, 20, controls, 1, nullptr, 0}};
    const WindowResource resource{"DABDUMP", "secret$window", windows, 1};
    char owner[64] = "";
    BoundVar vars[] = {{owner, sizeof owner, TYPE_ZTEXT}};
    Orv_ClearWindowScript();
    Window* w = Orv_pwopen(&resource, "P3$SECRET", vars, 1);
    ASSERT_NE(w, nullptr);
    Orv_SetPropS(w, 1, PROP_TEXT, "hunter2");
    // Masking applies to the log only: the property still returns the real text.
    EXPECT_STREQ(Orv_GetPropS(w, 1, PROP_TEXT), "hunter2");
    Orv_freewindow(w);
    const std::string log = Orv_WindowLog();
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    // The change itself is still logged, with the control's number and asterisks in place of the
    // text.
    EXPECT_NE(log.find("text 1 ***"), std::string::npos);
}

TEST(MessageBoxTest, IsRecordedAndAnswersTheDefault) {
    Orv_ClearWindowScript();
    // There is no user to press a button, so the call returns at once with 1.
    EXPECT_EQ(Orv_MessageBox("Poorly formed driver string.", "Quorvel", 0, 1), 1);
    EXPECT_EQ(Orv_MessageBoxCount(), 1);
    EXPECT_STREQ(Orv_LastMessageBox(), "Poorly formed driver string.");
}

TEST(Queues, KeepFixedSizeRecordsInOrder) {
    HostQueue* q = Orv_NEWqueue(8);
    for (const char* s : {"delta", "alpha", "charlie"}) {
        char rec[8] = {};
        // Copies at most 7 bytes into a zeroed record of 8, so the text stays terminated and can
        // be compared as a C string.
        std::strncpy(rec, s, 7);
        EXPECT_EQ(Orv_ADDqueue(q, rec), 0);
    }
    EXPECT_EQ(Orv_RECORDSqueue(q), 3u);
    // Positions count from 1, so with three records both 0 and 4 are out of range and give null.
    EXPECT_EQ(Orv_GETqueueptr(q, 0), nullptr);
    EXPECT_EQ(Orv_GETqueueptr(q, 4), nullptr);
    Orv_SORTqueue(q, [](const void* a, const void* b) -> std::int32_t {
        return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
    });
    EXPECT_STREQ(static_cast<char*>(Orv_GETqueueptr(q, 1)), "alpha");
    EXPECT_STREQ(static_cast<char*>(Orv_GETqueueptr(q, 3)), "delta");
    // Deleting closes the gap: "charlie" moves from position 2 to 1.
    Orv_DELETEqueue(q, 1);
    EXPECT_STREQ(static_cast<char*>(Orv_GETqueueptr(q, 1)), "charlie");
    // This empties the queue but keeps it usable, as the count after it shows. Orv_FREEqueuea then
    // releases the queue itself.
    Orv_FREEqueue(q);
    EXPECT_EQ(Orv_RECORDSqueue(q), 0u);
    Orv_FREEqueuea(q);
}

TEST(Queues, AddTheirRecordBufferAndAreKnownByAddressOnlyWhileLive) {
    HostQueue* q = Orv_NEWqueue(6);
    std::uint32_t size = 0;
    char* buffer = static_cast<char*>(Orv_QUEUEbuffer(q, &size));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 6u);
    // "north" and its terminator fill the 6 bytes exactly.
    std::strcpy(buffer, "north");
    // A null record means that the queue's own buffer is added.
    EXPECT_EQ(Orv_ADDqueue(q, nullptr), 0);
    EXPECT_STREQ(static_cast<char*>(Orv_GETqueueptr(q, 1)), "north");

    // Kept as an integer, so that it can still be looked up after the queue is gone without using
    // a dead pointer.
    const auto address = reinterpret_cast<std::uintptr_t>(q);
    EXPECT_EQ(Orv_LiveQueue(address), q);
    // Only the exact start address counts, not one a few bytes further on.
    EXPECT_EQ(Orv_LiveQueue(address + 4), nullptr);
    EXPECT_EQ(Orv_LiveQueue(0), nullptr);
    Orv_FREEqueuea(q);
    EXPECT_EQ(Orv_LiveQueue(address), nullptr);
}

}  // namespace
}  // namespace qvl
