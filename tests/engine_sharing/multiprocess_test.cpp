// The protocol between real processes: this program starts copies of itself
// in a role (roles.cpp) and orders them through signal files. Waiting for a
// signal that must not come is a fixed pause followed by a check that the
// other side is still blocked; no test measures speed.
#include <gtest/gtest.h>

#include <set>

#include "engine/file_header.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "platform/fault_platform.h"
#include "tests/engine_sharing/sharing_util.h"

namespace qvl::test {
namespace {

constexpr uint32_t kBlockedPauseMs = 300;

TEST(MultiProcess, ReadersGetOwnSlotsAndACommitWaitsForBoth) {
    ScratchDir dir("mp-readers");
    const std::string file = dir.File("data.qvl");
    {
        auto f = OpenFile(file);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, MakeState(20, 30, 1)), 0);
    }
    Child r1("reader", {file, dir.File("ready1"), dir.File("go1")});
    Child r2("reader", {file, dir.File("ready2"), dir.File("go2")});
    std::string slot1, slot2;
    ASSERT_TRUE(AwaitSignal(dir.File("ready1"), &slot1));
    ASSERT_TRUE(AwaitSignal(dir.File("ready2"), &slot2));
    EXPECT_NE(slot1, slot2);

    Child w("writer", {file, "late", dir.File("writing"), dir.File("committed")});
    ASSERT_TRUE(AwaitSignal(dir.File("writing")));
    SleepMs(kBlockedPauseMs);
    EXPECT_FALSE(Exists(dir.File("committed")));
    Signal(dir.File("go1"));
    EXPECT_EQ(r1.Wait(), 0);
    SleepMs(kBlockedPauseMs);
    EXPECT_FALSE(Exists(dir.File("committed")));
    Signal(dir.File("go2"));
    EXPECT_EQ(r2.Wait(), 0);
    ASSERT_TRUE(AwaitSignal(dir.File("committed")));
    EXPECT_EQ(w.Wait(), 0);

    auto f = OpenFile(file);
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadOperation(*f).size(), 21u);
}

TEST(MultiProcess, AWriterWaitsForAnotherWritersByte) {
    ScratchDir dir("mp-writers");
    const std::string file = dir.File("data.qvl");
    Child holder("holder", {file, "first", dir.File("held"), dir.File("go")});
    ASSERT_TRUE(AwaitSignal(dir.File("held")));
    Child second("second-writer", {file, dir.File("started"), dir.File("got")});
    ASSERT_TRUE(AwaitSignal(dir.File("started")));
    SleepMs(kBlockedPauseMs);
    EXPECT_FALSE(Exists(dir.File("got")));
    Signal(dir.File("go"));
    std::string seen;
    ASSERT_TRUE(AwaitSignal(dir.File("got"), &seen));
    EXPECT_EQ(seen, "saw first");  // it refreshed after the holder's commit
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);
}

TEST(MultiProcess, APresenceLockHidesACommitUntilTheNextRefresh) {
    ScratchDir dir("mp-presence");
    const std::string file = dir.File("data.qvl");
    auto f = OpenFile(file);
    ASSERT_TRUE(f);
    ASSERT_EQ(Update(*f, MakeState(400, 60, 2)), 0);

    ASSERT_EQ(ReadAll(*f).size(), 400u);  // holds a reader slot from here
    ASSERT_TRUE(f->presenceLocked);
    const int32_t first = FirstLeaf(*f);
    ASSERT_NE(first, +f->header.rootPage);
    Child w("writer", {file, "other", dir.File("writing"), dir.File("committed")});
    ASSERT_TRUE(AwaitSignal(dir.File("writing")));
    SleepMs(kBlockedPauseMs);
    EXPECT_FALSE(Has(*f, "other"));
    EXPECT_FALSE(Exists(dir.File("committed")));
    Release(*f);
    ASSERT_TRUE(AwaitSignal(dir.File("committed")));
    EXPECT_EQ(w.Wait(), 0);

    ASSERT_NE(FindCachedPage(*f, first), nullptr);
    ASSERT_EQ(HeaderRefresh(*f, true), 0);
    EXPECT_EQ(FindCachedPage(*f, first), nullptr);  // the cache was dropped
    EXPECT_TRUE(Has(*f, "other"));
    Release(*f);
}

TEST(MultiProcess, AnEmptySharedFileIsNewToEveryProcess) {
    ScratchDir dir("mp-empty");
    const std::string file = dir.File("data.qvl");
    ASSERT_EQ(platform::WriteImage(file, {}), platform::kOk);
    Child w("writer", {file, "first", dir.File("writing"), dir.File("committed")});
    EXPECT_EQ(w.Wait(), 0);
    auto f = OpenFile(file, kSharedReadOnly);
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadOperation(*f), (State{{"first", "from writer"}}));
}

// Room a growing file was given ahead of this process's commits, cut away by another process's
// close, comes back at this process's next commit (else every commit would lengthen the file
// again), and nothing either process committed is cut or overwritten.
TEST(MultiProcess, RoomThatAnotherProcessCutComesBack) {
    ScratchDir dir("mp-room");
    const std::string file = dir.File("data.qvl");
    platform::ScopedInstall fast(NoSyncPlatform());
    auto f = OpenFile(file);
    ASSERT_TRUE(f);
    State expect = MakeState(20, 30, 1);
    ASSERT_EQ(Update(*f, expect), 0);
    int next = 0;
    const auto grow = [&](int commits) {
        std::set<uint32_t> lengths;
        for (int i = 0; i < commits; ++i, ++next) {
            const std::string key = "n" + std::to_string(1000 + next);
            std::string value(200, ' ');
            for (size_t j = 0; j < value.size(); ++j)
                value[j] = static_cast<char>('a' + (j * 7 + next) % 26);
            expect[key] = value;
            EXPECT_EQ(Update(*f, {{key, expect[key]}}), 0);
            lengths.insert(StoreFileLength(*f));
        }
        return lengths.size();
    };
    const auto onDisk = [&] {
        FileHeader disk;
        EXPECT_EQ(f->os.Read(0, &disk, kHeaderSize), kHeaderSize);
        return disk;
    };
    grow(10);
    EXPECT_GT(StoreFileLength(*f), +onDisk().logEnd);  // room beyond the pending log

    Child closer("closer", {file, "other"});
    ASSERT_EQ(closer.Wait(), 0);
    expect["other"] = "from closer";
    const FileHeader cut = onDisk();
    EXPECT_EQ(+cut.logStart, +cut.logEnd);
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(cut));  // the room is gone

    EXPECT_LE(grow(60), 2u);  // 60 commits, about 12 KiB of growth: room again
    EXPECT_GT(StoreFileLength(*f), +onDisk().logEnd);
    EXPECT_EQ(ReadOperation(*f), expect);
    ASSERT_EQ(TruncateToContent(*f), 0);
    f.reset();
    auto again = OpenFile(file);
    ASSERT_TRUE(again);
    EnterWriterMode(*again);
    EXPECT_EQ(ReadAll(*again), expect);
    LeaveWriterMode(*again);
}

}  // namespace
}  // namespace qvl::test
