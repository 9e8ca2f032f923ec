// The protocol between real processes: this program starts copies of itself
// in a role (roles.cpp) and orders them through signal files. Waiting for a
// signal that must not come is a fixed pause followed by a check that the
// other side is still blocked; no test measures speed.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvl::test
