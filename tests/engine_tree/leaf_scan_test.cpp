// The leaf walk of scans: the same records in the same order as stepping through the tree, from
// any key, over leaves in every form a page can be cached in, and it leaves the cache as it
// found it.
#include "engine/leaf_scan.h"

#include "btree_fixture.h"

namespace qvl {
namespace {

class LeafScanTest : public TreeFixture {
  protected:
    static constexpr int kRecords = 6000;
    // Keys k00000 ... k05999 with 200 data bytes each (some 300 leaves under two index
    // levels), committed and dropped from the cache.
    void Fill() {
        UseFile();
        for (int i = 0; i < kRecords; ++i) Put(Key(i), 200);
        CommitNow();
        DropCache();
    }
    static std::string Key(int i) {
        char b[16];
        std::snprintf(b, sizeof b, "k%05d", i);
        return b;
    }
    // Key and data of every record above `from`, through the walk.
    std::vector<std::string> Scanned(const std::string& from) {
        std::vector<std::string> out;
        LeafScan scan(*file);
        for (bool more = scan.Seek(reinterpret_cast<const uint8_t*>(from.data()),
                                   static_cast<uint32_t>(from.size()));
             more; more = scan.Next())
            out.emplace_back(reinterpret_cast<const char*>(scan.Bytes()), scan.Length());
        return out;
    }
    // The same through the tree's own steps.
    std::vector<std::string> Stepped(const std::string& from) {
        std::vector<std::string> out;
        OwnedRecord k = Owned(MakeRecord(from));
        for (Record* r = NextRecord(*file, *k); r != nullptr; r = NextRecord(*file, *r))
            out.push_back(KeyOf(*r) + DataOf(*r));
        return out;
    }
};

TEST_F(LeafScanTest, SameRecordsAsTheTreeFromAnyKey) {
    Fill();
    ASSERT_GE(RootPage(*file)->level, 2) << "the fixture needs two index levels";
    // Leaves in every form: dirty trees (a record changed, one added), clean trees and compact
    // pages (read by lookups), the rest not cached.
    Remove(Key(1500));
    Put(Key(1500) + "a", 200);
    Find(Key(700));
    Page* leaf = nullptr;
    OwnedRecord k = Owned(MakeRecord(Key(2200)));
    ASSERT_NE(FindExactInLeaf(*file, *k, &leaf), nullptr);
    for (const std::string& from : {std::string(), Key(0), Key(1234) + "z", Key(1499), Key(1500),
                                    Key(kRecords - 1), std::string("z")}) {
        const std::vector<std::string> stepped = Stepped(from);
        EXPECT_EQ(Scanned(from), stepped) << "from '" << from << "'";
    }
    EXPECT_TRUE(Scanned(Key(kRecords - 1)).empty());
}

TEST_F(LeafScanTest, LeavesItReadItselfLeaveTheCacheAndCachedOnesStay) {
    Fill();
    // One leaf cached (as a tree) before the walk.
    OwnedRecord key = Owned(MakeRecord(Key(100)));
    Page* leaf = nullptr;
    ASSERT_NE(FindExactInLeaf(*file, *key, &leaf), nullptr);
    const uint32_t clean = file->cleanCount;
    const uint32_t leafBytes = file->cleanLeafBytes;
    {
        LeafScan scan(*file);
        uint32_t n = 0;
        const uint8_t none = 0;
        for (bool more = scan.Seek(&none, 0); more; more = scan.Next()) ++n;
        EXPECT_EQ(n, uint32_t{kRecords});
    }
    // The index pages the walk passed stay (they are few and every search needs them).
    EXPECT_EQ(file->cleanLeafBytes, leafBytes);
    EXPECT_GE(file->cleanCount, clean);
    EXPECT_EQ(FindCachedPage(*file, leaf->number), leaf);
}

}  // namespace
}  // namespace qvl
