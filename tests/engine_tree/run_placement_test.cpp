// Where a run of records about to be appended begins: in the leaf it joins, or on a page of its
// own when it would not all fit there.
#include "engine/run_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "btree_fixture.h"
#include "engine/cursor.h"
#include "engine/page.h"

namespace qvl {
namespace {

using RunPlacementTest = TreeFixture;

// Key of record `seq` of run `run`: runs in ascending order, each run's records after it.
std::string RunKey(uint32_t run, uint32_t seq) {
    return "r" + Key(run) + Key(seq).substr(2);
}

constexpr uint32_t kRecordData = 256;
constexpr uint32_t kRecordBytes = 7 + kRecordData;  // key and data of one record of a run

bool Apart(StoreFile& file, uint32_t run, uint32_t records, const Cursor* near = nullptr) {
    const std::string key = RunKey(run, 0);
    return RunBelongsApart(file, near, reinterpret_cast<const uint8_t*>(key.data()),
                           static_cast<uint32_t>(key.size()), records, records * kRecordBytes);
}

// Appends run `run` of `records` records through a cursor, the first apart when asked.
void Append(Cursor& c, uint32_t run, uint32_t records, bool apart) {
    CursorClear(c);
    for (uint32_t s = 0; s < records; ++s)
        CursorInsert(c, MakeRecord(RunKey(run, s), kRecordData), apart && s == 0);
}

// Runs of 8 records of 263 bytes: a leaf splits beyond 20 such records, so two runs share a leaf
// and the third begins one of its own, whether the leaf is looked up or taken from the cursor
// the run before went through; a run that no page holds alone, or one that fits where it goes,
// is not sent apart.
TEST_F(RunPlacementTest, RunsThatWouldCrossALeafBeginOneOfTheirOwn) {
    EXPECT_FALSE(Apart(*file, 0, 8)) << "an empty leaf takes the run";
    EXPECT_FALSE(Apart(*file, 0, 40)) << "no page holds 40 records of 263 bytes";
    EXPECT_FALSE(Apart(*file, 0, 0));
    Cursor& c = NewCursor();
    // The trailing record stands for what follows a table's chunks (its name record).
    Put("z", 10);
    // The runs after the first ask with the cursor their run before was appended through.
    uint32_t sentApart = 0;
    for (uint32_t run = 0; run < 60; ++run) {
        const bool apart = Apart(*file, run, 8, run % 2 == 0 ? nullptr : &c);
        sentApart += apart;
        Append(c, run, 8, apart);
    }
    EXPECT_GT(sentApart, 25u);
    ExpectConsistent();
    // Every leaf after the first begins with the first record of a run and holds whole runs.
    const std::vector<PageInfo> leaves = Level(0);
    ASSERT_GT(leaves.size(), 20u);
    for (size_t i = 1; i + 1 < leaves.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(leaves[i].firstKey.substr(5), Key(0).substr(2));
        EXPECT_EQ(leaves[i].records, 16u);
    }
    EXPECT_EQ(Walk().size(), 60u * 8 + 1);
}

}  // namespace
}  // namespace qvl
