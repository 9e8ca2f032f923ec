// The byte-range protocol within one process: two StoreFiles on one file
// hold separate handles, whose locks exclude each other as another
// process's would.
#include "engine/lock_protocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/page_cache.h"
#include "engine/store_file.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "platform/fault_platform.h"
#include "tests/engine_sharing/sharing_util.h"

namespace qvl::test {
namespace {

// Whether another handle could take the byte now (it is released again).
bool Free(StoreFile& other, uint32_t offset, uint32_t length = 1) {
    platform::File* h = other.os.Handle();
    if (!h->Lock(offset, length)) return false;
    h->Unlock(offset, length);
    return true;
}

TEST(LockProtocol, RangesOfKindsAndItems) {
    OsFile file;
    file.SetLockSlot(7);
    struct Case {
        uint32_t item;
        int kind;
        uint32_t offset;
        uint32_t length;
    } cases[] = {
        {0, kLockWriterByte, 0x800003FF, 1},
        {0, kLockReaderSlot, 0x80000007, 1},
        {0, kLockAllSlots, 0x80000000, 1023},
        {1, kLockWriterByte, 0x80000401, 1},           // item 0
        {6, kLockWriterByte, 0x80000406, 1},           // item 5
        {0x7FFFFBFF, kLockWriterByte, 0xFFFFFFFF, 1},  // item 0x7FFFFBFE, the last own byte
        {0x7FFFFC00, kLockWriterByte, 0x80000401, 1},  // item 0x7FFFFBFF wraps in the item area
        {0xFE000000, kLockWriterByte, ItemLockOffset(0xFDFFFFFF), 1},
    };
    for (const Case& c : cases) {
        const LockRange r = LockRangeOf(file, c.item, c.kind);
        EXPECT_EQ(r.offset, c.offset) << c.item << "/" << c.kind;
        EXPECT_EQ(r.length, c.length) << c.item << "/" << c.kind;
        if (c.item != 0) {
            EXPECT_GT(r.offset, 0x80000400u);
        }
    }
}

TEST(LockProtocol, ItemAndKindAtOnceIsCorruption) {
    OsFile file;
    for (int unlock = 0; unlock < 2; ++unlock) {
        try {
            if (unlock)
                Unlock(file, 3, kLockReaderSlot);
            else
                Lock(file, nullptr, 3, kLockReaderSlot, false);
            ADD_FAILURE() << "no corruption error";
        } catch (const CorruptionError& e) {
            EXPECT_EQ(e.site, unlock ? SiteCode(Site::kUnlockBoth) : SiteCode(Site::kLockBoth));
        }
    }
}

TEST(LockProtocol, ItemLocksNestAndOnlyTheOutermostTouchesTheOs) {
    ScratchDir dir("items");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(LockItem(*a, nullptr, 5), 0);
    EXPECT_EQ(LockItem(*a, nullptr, 9), 0);
    EXPECT_FALSE(Free(*b, 0x80000406));
    EXPECT_TRUE(Free(*b, 0x8000040A));  // the nested request only counted
    EXPECT_FALSE(UnlockItem(*a, 9));
    EXPECT_FALSE(Free(*b, 0x80000406));
    EXPECT_TRUE(UnlockItem(*a, 5));
    EXPECT_TRUE(Free(*b, 0x80000406));
}

TEST(LockProtocol, RefusedItemLockReturnsTheErrorAndTracesEachAttempt) {
    ScratchDir dir("trace");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(LockItem(*a, nullptr, 42), 0);

    const std::string log = dir.File("trace.log");
    TraceFile* trace = new TraceFile("QUORVEL", nullptr);
    trace->StartLogging(log.c_str());
    const int error = LockItem(*b, trace, 42);
    trace->StopLogging();
    trace->Release();
    EXPECT_EQ(error, static_cast<int>(platform::kErrLockViolation));
    EXPECT_EQ(b->itemLockDepth, 0u);

    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    int lines = 0;
    for (size_t p = 0; (p = s.find("LockFile failed with error 33", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, kLockAttempts) << s;
}

TEST(LockProtocol, ReadersTakeDifferentSlots) {
    ScratchDir dir("slots");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(a && b);
    for (uint32_t start : {5u, 1022u}) {
        a->os.SetLockSlot(start);
        b->os.SetLockSlot(start);
        ASSERT_EQ(HeaderRefresh(*a, true), 0);
        ASSERT_EQ(HeaderRefresh(*b, true), 0);
        EXPECT_EQ(a->os.LockSlot(), start);
        EXPECT_EQ(b->os.LockSlot(), (start + 1) % kReaderSlotCount);
        EXPECT_FALSE(Free(*b, kAllSlotsOffset, kAllSlotsLength));  // readers keep a commit out
        Release(*a);
        Release(*b);
    }
}

TEST(LockProtocol, WritersExcludeEachOther) {
    ScratchDir dir("writers");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(a && b);
    EnterWriterMode(*a);
    EnterWriterMode(*b);
    ASSERT_EQ(HeaderRefresh(*a, true), 0);
    EXPECT_EQ(HeaderRefresh(*b, false), kRefreshLockRefused);
    EXPECT_FALSE(b->presenceLocked);
    LeaveWriterMode(*a);
    EXPECT_EQ(HeaderRefresh(*b, false), 0);
    LeaveWriterMode(*b);
}

// A commit keeps readers out with all slots from its log phase to the end of
// its home phase, for a shared file and for a deny-write one (whose readers
// may still read) alike.
TEST(LockProtocol, ACommitHoldsAllSlotsFromLogToHome) {
    ScratchDir dir("allslots");
    struct Case {
        const char* what;
        uint32_t mode;
    } cases[] = {{"deny none", kSharedCreate}, {"deny write", 0x22}};
    for (const Case& c : cases) {
        const std::string path = dir.File(std::string(c.what) + ".qvl");
        ASSERT_EQ(Update(*OpenFile(path), {{"x", "0"}}), 0);
        auto f = OpenFile(path, c.mode);
        auto reader = OpenFile(path, kSharedReadOnly);
        ASSERT_TRUE(f && reader) << c.what;
        EnterWriterMode(*f);
        Put(*f, "x", "1");
        ASSERT_EQ(CommitPhase(*f, kPhaseLog), 0) << c.what;
        EXPECT_TRUE(f->allSlotsLocked) << c.what;
        EXPECT_FALSE(Free(*reader, kReaderSlotBase + 5)) << c.what;
        EXPECT_FALSE(Free(*reader, kReaderSlotBase + kReaderSlotCount - 1)) << c.what;
        ASSERT_EQ(CommitPhase(*f, kPhaseHome), 0) << c.what;
        EXPECT_FALSE(f->allSlotsLocked) << c.what;
        EXPECT_TRUE(Free(*reader, kAllSlotsOffset, kAllSlotsLength)) << c.what;
        LeaveWriterMode(*f);
        EXPECT_EQ(ReadOperation(*reader), (State{{"x", "1"}})) << c.what;
    }
}

// A table's close gives up every lock the file may hold for it, whatever
// state the operation left.
TEST(LockProtocol, ReleaseAllAtCloseFreesEveryLock) {
    ScratchDir dir("close");
    auto f = OpenFile(dir.File("a.qvl"));
    auto other = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f && other);
    f->os.SetLockSlot(3);
    struct Case {
        const char* what;
        std::function<void()> take;
        LockRange range;
    } cases[] = {
        {"writer byte",
         [&] {
             EnterWriterMode(*f);
             ASSERT_EQ(HeaderRefresh(*f, true), 0);
         },
         {kWriterByte, 1}},
        {"reader slot", [&] { ASSERT_EQ(HeaderRefresh(*f, true), 0); }, {kReaderSlotBase + 3, 1}},
        {"all slots", [&] { AllSlotsOn(*f); }, {kAllSlotsOffset, kAllSlotsLength}},
        {"the table's item",
         [&] { ASSERT_EQ(LockItem(*f, nullptr, 12), 0); },
         {ItemLockOffset(12), 1}},
    };
    for (const Case& c : cases) {
        c.take();
        const LockRange r = c.range;
        EXPECT_FALSE(Free(*other, r.offset, r.length)) << c.what;
        ReleaseAllAtClose(*f, 12);
        EXPECT_TRUE(Free(*other, r.offset, r.length)) << c.what;
        EXPECT_FALSE(f->allSlotsLocked) << c.what;
        f->presenceLocked = false;
        f->presenceKind = kPresenceReader;
        f->itemLockDepth = 0;
    }
}

TEST(LockProtocol, EmptySharedFileRefreshesAsNew) {
    ScratchDir dir("empty");
    auto f = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(HasSignature(f->header));
    EXPECT_EQ(uint32_t{f->header.headerSize}, kHeaderSize);
    EXPECT_EQ(+f->header.changeCounter, 0);
    EXPECT_EQ(+f->header.logStart, 0u);
    EXPECT_EQ(StoreFileLength(*f), 0u);
    EXPECT_EQ(Update(*f, {{"x", "1"}}), 0);
    EXPECT_EQ(ReadOperation(*f), (State{{"x", "1"}}));
}

TEST(LockProtocol, FilesThatAreNoDataFilesAreRefused) {
    ScratchDir dir("notdata");
    struct Case {
        size_t size;
        bool signature;
    } cases[] = {{64, false}, {512, false}, {1024, false}};
    for (const Case& c : cases) {
        const std::string path = dir.File("x" + std::to_string(c.size) + ".qvl");
        std::vector<uint8_t> bytes(c.size, 0x11);
        ASSERT_EQ(platform::WriteImage(path, bytes), platform::kOk);
        int error = 0;
        EXPECT_FALSE(OpenFile(path, kSharedCreate, &error));
        EXPECT_EQ(error, err::kNotDataFile) << c.size;
        // Nothing stays locked for the refused open.
        auto other = OpenFile(dir.File("a.qvl"));
        ASSERT_TRUE(other);
    }
}

TEST(LockProtocol, AnotherCommitDropsTheCacheAtTheNextRefresh) {
    ScratchDir dir("change");
    auto a = OpenFile(dir.File("a.qvl"));
    auto b = OpenFile(dir.File("a.qvl"));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Update(*a, MakeState(400, 60, 1)), 0);
    EXPECT_EQ(ReadOperation(*b).size(), 400u);
    const int32_t first = FirstLeaf(*b);
    Release(*b);
    ASSERT_NE(first, +b->header.rootPage);
    ASSERT_NE(FindCachedPage(*b, first), nullptr);
    const int32_t seen = b->header.changeCounter;

    // The refresh drops every page; when the commit left its log pending, the
    // look-up of the transaction marker through it reads the path to the last
    // leaf again, but not the first leaf.
    ASSERT_EQ(Update(*a, {{"new", "v"}}), 0);
    ASSERT_EQ(HeaderRefresh(*b, true), 0);
    EXPECT_EQ(FindCachedPage(*b, first), nullptr);
    EXPECT_GT(+b->header.changeCounter, seen);
    EXPECT_TRUE(Has(*b, "new"));
    Release(*b);

    // Without another commit the cache stays.
    EXPECT_EQ(ReadOperation(*b).size(), 401u);
    const uint32_t cached = b->cleanCount;
    ASSERT_EQ(HeaderRefresh(*b, true), 0);
    EXPECT_EQ(b->cleanCount, cached);
    Release(*b);
}

}  // namespace
}  // namespace qvl::test
