// Error state, declaration errors, driver state, names, windows and events.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/runtime.h"

namespace qvl {
namespace {

TEST(ErrorState, IsPerThreadAndSurvivesSaveAndRestore) {
    Orv_clearerror();
    Orv_seterror(43);
    Orv_setfileerror("Possible data corruption in file", "1204");
    // Starts at a value the thread cannot leave behind by accident: reading 0 afterwards proves
    // that the thread ran and saw no error, though this thread has 43 set.
    std::int32_t other = -1;
    std::thread t([&] { other = Orv_ERRORCODE(); });
    // The join must come before the read of other, which the thread writes without a lock.
    t.join();
    EXPECT_EQ(other, 0);

    // Holds the error number, the file error text and its code together. Clearing between save and
    // restore shows that the block does not depend on the live state.
    ErrorBlock saved;
    saved.save();
    Orv_clearerror();
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_STREQ(Orv_FILEERROR(), "");
    saved.restore();
    EXPECT_EQ(Orv_ERRORCODE(), 43);
    EXPECT_STREQ(Orv_FILEERROR(), "Possible data corruption in file");
    EXPECT_STREQ(Orv_FILEERRORCODE(), "1204");
    // The state lasts as long as the thread, so it is cleared for the tests that run after this
    // one.
    Orv_clearerror();
}

TEST(ErrorState, ErrorFileComesFromTheDeclarationsNameVariable) {
    // The literal is split after the length byte because a hex escape takes in as many hex digits
    // as follow, and the C of CUST is one.
    char name[] =
        "\x06"
        "CUST.QVLgarbage";
    FileDecl decl{};
    decl.name = name;
    // A length of -2 says that the first byte holds the count. Here it is 6, so the name is
    // "CUST.Q" and the rest of the buffer is ignored.
    decl.nameLen = -2;
    Orv_SetErrorFile(&decl);
    EXPECT_STREQ(Orv_ERRORFILE(), "CUST.Q");
    // A null declaration empties the name, so the previous file is not reported by mistake.
    Orv_SetErrorFile(nullptr);
    EXPECT_STREQ(Orv_ERRORFILE(), "");
}

TEST(Messages, TableStartsEmptyAndAnswersWhatWasSet) {
    Orv_ClearMsgs();
    EXPECT_EQ(Orv_IsfGetMsg(4101), nullptr);
    Orv_SetMsg(4101, "Data damaged");
    EXPECT_STREQ(Orv_IsfGetMsg(4101), "Data damaged");
    // Setting a null text removes the entry: the lookup gives null again, not an empty string.
    Orv_SetMsg(4101, nullptr);
    EXPECT_EQ(Orv_IsfGetMsg(4101), nullptr);
}

TEST(DeclErrors, EachServiceRecordsWhatItWasToldAndReturns47) {
    int item = 0;
    const void* p = &item;
    // The services take different item types, so each is wrapped in a lambda without captures,
    // which converts to this one function pointer type. Null keywords and texts are expected back
    // as "", and component is -1 except for component errors.
    struct Case {
        std::int32_t (*report)(const void* item);
        std::int32_t kind;
        const void* item;
        std::int32_t number;
        std::int32_t component;
        const char* keyword;
        const char* text;
    } cases[] = {
        {[](const void* i) {
             return DFSetFielderror(static_cast<const Drv_FLD*>(i), 5, "SIZE", nullptr);
         },
         DECL_ERR_FIELD, p, 5, -1, "SIZE", ""},
        {[](const void* i) {
             return DFSetKeyerror(static_cast<const Drv_KCB*>(i), 100, "SIZE", "too long");
         },
         DECL_ERR_KEY, p, 100, -1, "SIZE", "too long"},
        {[](const void* i) {
             return DFSetMemoerror(static_cast<const Drv_MCB*>(i), 3, nullptr, nullptr);
         },
         DECL_ERR_MEMO, p, 3, -1, "", ""},
        {[](const void* i) {
             return DFSetComponentError(static_cast<const Drv_KCB*>(i), 2, 0, "ORDER", nullptr);
         },
         DECL_ERR_COMPONENT, p, 0, 2, "ORDER", ""},
        {[](const void*) { return DFSetFileerror(101, "VERSION", "newer format"); }, DECL_ERR_FILE,
         nullptr, 101, -1, "VERSION", "newer format"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that a count of 1 belongs to this report alone.
        Orv_ClearDeclErrors();
        EXPECT_EQ(Orv_LastDeclError(), nullptr);
        // The pointer goes to every case, but the file error's lambda ignores it, which is why
        // that case expects a null item.
        EXPECT_EQ(c.report(p), kDeclErrorNumber) << c.kind;
        const DeclErrorRecord* last = Orv_LastDeclError();
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(Orv_DeclErrorCount(), 1);
        EXPECT_EQ(last->kind, c.kind);
        EXPECT_EQ(last->item, c.item) << c.kind;
        EXPECT_EQ(last->number, c.number) << c.kind;
        EXPECT_EQ(last->component, c.component) << c.kind;
        EXPECT_STREQ(last->keyword, c.keyword) << c.kind;
        EXPECT_STREQ(last->text, c.text) << c.kind;
    }
    Orv_ClearDeclErrors();
}

TEST(DriverState, CheckVetoesOnlyTheChosenOperation) {
    Orv_ResetDriverState();
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x01, 0x01, nullptr), 0);
    Orv_SetStateVeto(0x01, 90);
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x01, 0x01, nullptr), 90);
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x18, 0x18, nullptr), 0);
    // Operation -1 stands for operations that have no veto of their own: 0x18 now gives 5, while
    // 0x01 keeps its 90.
    Orv_SetStateVeto(-1, 5);
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x18, 0x18, nullptr), 5);
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x01, 0x01, nullptr), 90);
    // An error of 0 lifts a veto. Both have to be lifted, or 0x01 would fall back to the general
    // one.
    Orv_SetStateVeto(0x01, 0);
    Orv_SetStateVeto(-1, 0);
    EXPECT_EQ(drv_check_state(nullptr, nullptr, 0x01, 0x01, nullptr), 0);
    // Vetoed checks are counted as well: three before the general veto, two under it and one after
    // both were lifted.
    EXPECT_EQ(Orv_CheckStateCount(), 6);

    FileDecl decl{};
    Orv_activate_drv(&decl, 0, 1, 1, 1, 1, 1);
    EXPECT_EQ(Orv_ActivateCount(&decl), 1);
    Orv_deactivate_drv(&decl);
    // The activation count tells how many are in force, so it falls back to 0, while the
    // deactivation count keeps growing.
    EXPECT_EQ(Orv_ActivateCount(&decl), 0);
    EXPECT_EQ(Orv_DeactivateCount(&decl), 1);
    drv_update_state(nullptr, nullptr, 0x01, 40, 0);
    EXPECT_EQ(Orv_UpdateStateCount(), 1);
    EXPECT_EQ(Orv_LastUpdateError(), 40);
    Orv_ResetDriverState();
}

TEST(Names, ChkNameAppliesTheDefaultExtension) {
    // Error 45 covers names with nothing left after trimming or after the last separator, and it
    // leaves out as an empty string. An extension is looked for only in the last part of the path,
    // so "dir.x/CUSTOMER" still gets ".QVL".
    struct Case {
        const char* name;
        std::int32_t result;
        const char* out;
    } cases[] = {
        {"CUSTOMER", 0, "CUSTOMER.QVL"},
        {"  data\\CUSTOMER  ", 0, "data\\CUSTOMER.QVL"},
        {"dir.x/CUSTOMER", 0, "dir.x/CUSTOMER.QVL"},  // a dot in a directory is no extension
        {"CUSTOMER.DAT", 0, "CUSTOMER.DAT"},
        {"   ", 45, ""},
        {"data/", 45, ""},
        {nullptr, 45, ""},
    };
    for (const Case& c : cases) {
        char out[kMaxPath];
        // Streaming a null char pointer is undefined, so the failure message substitutes a word
        // for it.
        EXPECT_EQ(drv_ChkName(c.name, out, ".QVL", 0), c.result) << (c.name ? c.name : "null");
        EXPECT_STREQ(out, c.out);
    }
    // kMaxPath characters leave no room for the terminator in a buffer of that size, even before
    // the extension is added.
    std::string longName(kMaxPath, 'a');
    char out[kMaxPath];
    EXPECT_EQ(drv_ChkName(longName.c_str(), out, ".QVL", 0), 45);
}

TEST(Names, ParseFileNameSplitsFourParts) {
    char drive[kMaxPath], dir[kMaxPath], name[kMaxPath], ext[kMaxPath];
    // Each part keeps its punctuation: the colon, both outer backslashes and the dot. Joining the
    // four parts gives the path back.
    ASSERT_EQ(WslUtil_ParseFileName("C:\\data\\sub\\quorvel.tcf", drive, dir, name, ext), 0);
    EXPECT_STREQ(drive, "C:");
    EXPECT_STREQ(dir, "\\data\\sub\\");
    EXPECT_STREQ(name, "quorvel");
    EXPECT_STREQ(ext, ".tcf");
    // The buffers still hold the previous parts, so this also shows that missing parts are written
    // as empty strings.
    ASSERT_EQ(WslUtil_ParseFileName("plain", drive, dir, name, ext), 0);
    EXPECT_STREQ(drive, "");
    EXPECT_STREQ(dir, "");
    EXPECT_STREQ(name, "plain");
    EXPECT_STREQ(ext, "");
}

TEST(Windows, PostedMessagesWaitInTheQueue) {
    PostedMessage m;
    // Empties the queue first, since messages left by an earlier test would be taken before this
    // one.
    while (Orv_TakePostedMessage(&m)) {
    }
    FileDecl decl{};
    void* window = Wsl_GetActiveWindow();
    ASSERT_NE(window, nullptr);
    // The declaration travels as an integer in lParam, so it has to live until the message is
    // taken.
    EXPECT_EQ(Wsl_PostMessage(window, kMsgRunDeferred, 0, reinterpret_cast<std::intptr_t>(&decl)),
              1);
    ASSERT_EQ(Orv_TakePostedMessage(&m), 1);
    EXPECT_EQ(m.window, window);
    EXPECT_EQ(m.message, kMsgRunDeferred);
    EXPECT_EQ(reinterpret_cast<FileDecl*>(m.lParam), &decl);
    // Taking a message removes it, and an empty queue answers 0 without waiting.
    EXPECT_EQ(Orv_TakePostedMessage(&m), 0);
}

TEST(Events, GoToTheInstalledHandler) {
    // Without a handler an event is answered with 0. This call comes before the handler is
    // installed, so it is not among the 2 calls counted below.
    EXPECT_EQ(Wsl_DoEvent(kEventBuildProgress, 0), 0);
    int calls = 0;
    Orv_SetEventHandler(
        [](std::int32_t event, std::int32_t arg, void* context) -> std::int32_t {
            ++*static_cast<int*>(context);
            return event == kEventBuildDone && arg == 1 ? 1 : 0;
        },
        &calls);
    EXPECT_EQ(Wsl_DoEvent(kEventBuildProgress, 0), 0);
    EXPECT_EQ(Wsl_DoEvent(kEventBuildDone, 1), 1);
    EXPECT_EQ(calls, 2);
    // The context points to a local variable, so the handler must be removed before the test
    // returns.
    Orv_SetEventHandler(nullptr, nullptr);
}

TEST(Collation, CaseInsensitiveTextsConvertAlike) {
    std::uint8_t data[kCollationSize];
    Orv_AccessColSeqInfo(data);
    std::uint8_t a[] = "Muller", b[] = "MULLER";
    // Both texts are lowered and then converted in place. The length of 6 leaves the terminating
    // zero out.
    Orv_isfxlower(a, 6, data);
    Orv_isfxlower(b, 6, data);
    Orv_isfxconvert(a, 6, 0, data);
    Orv_isfxconvert(b, 6, 0, data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a), 6),
              std::string(reinterpret_cast<char*>(b), 6));
    EXPECT_EQ(Orv_isftoupper('q'), 'Q');
    // Upper-casing also covers accented letters above ASCII, and characters without a case come
    // back unchanged.
    EXPECT_EQ(Orv_isftoupper(0xE9), 0xC9);
    EXPECT_EQ(Orv_isftoupper('1'), '1');

    std::uint8_t reversed[256];
    // Weights run backwards, so 'A', which is 65, must convert to 190.
    for (int i = 0; i < 256; ++i) reversed[i] = static_cast<std::uint8_t>(255 - i);
    Orv_SetColSeqWeights(reversed);
    // The table has to be fetched again, because data was filled before the new weights were set.
    Orv_AccessColSeqInfo(data);
    std::uint8_t x[] = "A";
    Orv_isfxconvert(x, 1, 0, data);
    EXPECT_EQ(x[0], 255 - 'A');
    // The weights outlast this test, so they are reset to keep later collation tests from seeing
    // the reversed order.
    Orv_SetColSeqWeights(nullptr);
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

TEST(RemoteDrivers, AreAbsentUntilAProgramSetsThem) {
    // These are pointers that a program may fill in, and null is how a caller can tell that no
    // remote driver is present.
    EXPECT_EQ(FindRemoteDriver, nullptr);
    EXPECT_EQ(FindRemoteFile, nullptr);
    EXPECT_EQ(CallRemoteFile, nullptr);
    EXPECT_EQ(DestroyRemoteFile, nullptr);
}

}  // namespace
}  // namespace qvl
