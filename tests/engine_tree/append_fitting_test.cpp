// Appending sorted records through a cursor a page's worth at a time: the same tree as one
// insertion after the other would make, pages filled to their split size, and nothing appended
// where the cursor's record is not the last of its page.
#include "btree_fixture.h"

namespace qvl {
namespace {

class AppendFittingTest : public TreeFixture {
  protected:
    // Appends `records` through c in batches of `batch`: as many as its page takes at once,
    // the one that does not fit inserted alone (which splits the page).
    void Append(Cursor& c, const std::vector<Record*>& records, size_t batch) {
        for (size_t i = 0; i < records.size();) {
            const size_t n = std::min(batch, records.size() - i);
            uint32_t taken = CursorAppendFitting(c, records.data() + i, static_cast<uint32_t>(n));
            if (taken == 0) {
                CursorInsert(c, records[i]);
                taken = 1;
            }
            i += taken;
        }
    }
    static std::vector<Record*> Run(const std::string& prefix, uint32_t from, uint32_t n) {
        std::vector<Record*> out;
        for (uint32_t i = from; i < from + n; ++i) out.push_back(MakeRecord(prefix + Key(i), 100));
        return out;
    }
};

TEST_F(AppendFittingTest, TwoRunsSideBySideFillTheirPages) {
    // Run a appends in front of run b's first records, so that a's cursor often stands on a
    // record that is not the last of its page (nothing may be appended there at once); the
    // commit in between sends the pages home and out of the cache. Each run's records follow
    // its cursor's record with nothing in between: b begins first.
    UseFile();
    Cursor& a = NewCursor();
    Cursor& b = NewCursor();
    SetAt(a, "");
    SetAt(b, "");
    for (uint32_t i = 0; i < 3000; i += 100) {
        Append(b, Run("b", i, 100), 7);
        Append(a, Run("a", i, 100), 64);
        if (i == 1500) CommitNow();
    }
    ExpectConsistent();
    const std::vector<PageInfo> leaves = Level(0);
    uint32_t sparse = 0;
    for (const PageInfo& p : leaves) sparse += p.estimate < 4096 - 110;
    EXPECT_LE(sparse, 8u);
    const std::vector<std::string> walked = Walk();
    ASSERT_EQ(walked.size(), 6000u);
    for (uint32_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(walked[i], "a" + Key(i));
        ASSERT_EQ(walked[3000 + i], "b" + Key(i));
    }
    // The cursors stand on the last records they appended.
    EXPECT_EQ(At(a), "a" + Key(2999));
    EXPECT_EQ(At(b), "b" + Key(2999));
}

TEST_F(AppendFittingTest, NothingWhereTheCursorIsNotOnItsPagesLastRecord) {
    Put("m");
    Put("z");
    Cursor& c = NewCursor();
    SetAt(c, "m");
    std::vector<Record*> records = Run("n", 0, 3);
    EXPECT_EQ(CursorAppendFitting(c, records.data(), 3), 0u);
    for (Record* r : records) FreeRecord(r);
    SetAt(c, "z");
    records = Run("zz", 0, 3);
    EXPECT_EQ(CursorAppendFitting(c, records.data(), 3), 3u);
    EXPECT_EQ(At(c), "zz" + Key(2));
    ExpectConsistent();
    EXPECT_EQ(Walk().size(), 5u);
}

}  // namespace
}  // namespace qvl
