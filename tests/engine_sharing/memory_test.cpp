// Memory running out in the middle of a commit or of a page load: the call raises bad_alloc,
// the file keeps its old or its new state, the cache stays usable, and nothing leaks (the
// sanitizer build checks the leaks).
#include <gtest/gtest.h>

#include <new>

#include "engine/commit.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/tree_check.h"
#include "platform/alloc_faults.h"
#include "tests/engine_sharing/sharing_util.h"

namespace qvl::test {
namespace {

// Each run meets the failure one allocation later; the last one runs to its end.
constexpr uint32_t kMaxRuns = 5000;

State CommittedState(const std::string& path) {
    auto f = OpenFile(path);
    if (!f) return {};
    EnterWriterMode(*f);  // a pending log is repaired first
    State s = ReadAll(*f);
    LeaveWriterMode(*f);
    return s;
}

TEST(OutOfMemory, ACommitThatRunsOutLeavesTheOldOrTheNewState) {
    ScratchDir dir("oom_commit");
    const State before = MakeState(120, 40, 1);
    const State after = MakeState(180, 70, 2);  // every old record changed, and more
    uint32_t nth = 1;
    for (; nth <= kMaxRuns; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        const std::string path = dir.File("c" + std::to_string(nth) + ".qvl");
        {
            auto f = OpenFile(path);
            ASSERT_TRUE(f);
            ASSERT_EQ(Update(*f, before), 0);
        }
        bool fired = false;
        {
            auto f = OpenFile(path);
            ASSERT_TRUE(f);
            EnterWriterMode(*f);
            for (const auto& [key, value] : after) Put(*f, key, value);
            platform::FailAllocations fail(nth);
            try {
                EXPECT_EQ(Commit(*f), 0);
            } catch (const std::bad_alloc&) {
            }
            fired = fail.Fired();
        }
        const State found = CommittedState(path);
        EXPECT_TRUE(found == before || found == after);
        if (!fired) {
            EXPECT_EQ(found, after);
            break;
        }
    }
    EXPECT_GT(nth, 1u) << "the commit allocates";
    EXPECT_LE(nth, kMaxRuns);
}

TEST(OutOfMemory, APageLoadThatRunsOutLeavesTheCacheUsable) {
    ScratchDir dir("oom_load");
    const std::string path = dir.File("l.qvl");
    const State all = MakeState(300, 60, 3);  // a tree of two levels
    {
        auto f = OpenFile(path);
        ASSERT_TRUE(f);
        ASSERT_EQ(Update(*f, all), 0);
    }
    uint32_t nth = 1;
    for (; nth <= kMaxRuns; ++nth) {
        SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
        auto f = OpenFile(path, kSharedReadOnly);
        ASSERT_TRUE(f);
        bool fired = false;
        {
            platform::FailAllocations fail(nth);
            try {
                EXPECT_EQ(ReadAll(*f), all);
            } catch (const std::bad_alloc&) {
            }
            fired = fail.Fired();
        }
        // With memory back, the same store reads everything and its tree is sound.
        EXPECT_EQ(ReadAll(*f), all);
        EXPECT_EQ(CheckTree(*f), "");
        EXPECT_GT(GetPage(*f, f->header.rootPage)->level, 0);
        Release(*f);
        if (!fired) break;
    }
    EXPECT_GT(nth, 1u) << "the load allocates";
    EXPECT_LE(nth, kMaxRuns);
}

}  // namespace
}  // namespace qvl::test
