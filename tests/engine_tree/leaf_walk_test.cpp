// The leaf walk: what it visits from any key and within a range, across leaves in every form a
// page can be cached in, which leaves it reads, and that it leaves the cache as it found it.
#include "engine/leaf_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "engine/page.h"
#include "engine/page_block.h"
#include "engine/page_cache.h"
#include "engine/regions.h"
#include "engine/site_codes.h"
#include "engine/store_file.h"
#include "tree_test_util.h"

namespace qvl {
namespace {

// Key and data of every record of a walk from `from` (also a record equal to it with orEqual,
// within the range of its first prefixLength bytes), up to `limit` records.
std::vector<std::string> WalkOf(StoreFile& file, const std::string& from, bool orEqual,
                                uint32_t prefixLength, size_t limit = SIZE_MAX) {
    std::vector<std::string> seen;
    LeafWalk walk(file);
    for (bool more = walk.Seek(reinterpret_cast<const uint8_t*>(from.data()),
                               static_cast<uint32_t>(from.size()), orEqual, prefixLength);
         more && seen.size() < limit; more = walk.Next())
        seen.push_back(std::string(reinterpret_cast<const char*>(walk.Key()), walk.KeyLength()) +
                       "=" +
                       std::string(reinterpret_cast<const char*>(walk.Data()), walk.DataLength()));
    return seen;
}

// A range: the records from `from` on whose keys begin with its first prefixLength bytes.
std::vector<std::string> RangeOf(StoreFile& file, const std::string& from, uint32_t prefixLength,
                                 size_t limit = SIZE_MAX) {
    return WalkOf(file, from, true, prefixLength, limit);
}

// Record bytes as MakeRecord makes them, in WalkOf's form.
std::string Image(const std::string& key, uint32_t dataLength) {
    OwnedRecord r = Owned(MakeRecord(key, dataLength));
    return key + "=" + DataOf(*r);
}

class ScanTest : public TreeFixture {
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
    // The records above `from` through the tree's own steps.
    std::vector<std::string> Stepped(const std::string& from) {
        std::vector<std::string> out;
        OwnedRecord k = Owned(MakeRecord(from));
        for (Record* r = NextRecord(*file, *k); r != nullptr; r = NextRecord(*file, *r))
            out.push_back(KeyOf(*r) + "=" + DataOf(*r));
        return out;
    }
};

using RangeWalkTest = TreeFixture;

TEST_F(ScanTest, SameRecordsAsTheTreeFromAnyKey) {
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
        EXPECT_EQ(WalkOf(*file, from, false, 0), stepped) << "from '" << from << "'";
    }
    EXPECT_TRUE(WalkOf(*file, Key(kRecords - 1), false, 0).empty());
}

TEST_F(ScanTest, LeavesItReadItselfLeaveTheCacheAndCachedOnesStay) {
    Fill();
    // One leaf cached (as a tree) before the walk.
    OwnedRecord key = Owned(MakeRecord(Key(100)));
    Page* leaf = nullptr;
    ASSERT_NE(FindExactInLeaf(*file, *key, &leaf), nullptr);
    const uint32_t clean = file->cleanCount;
    const uint32_t leafBytes = file->cleanLeafBytes;
    {
        LeafWalk scan(*file, LeafWalk::Passed::kLeave);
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

// A range visits the records of its prefix from `from` on, in order, also across several leaves,
// from before the prefix's first record, on to the last record of the file, and nothing for a
// prefix without records; the same in the cache as built (tree leaves), read back from the file
// (compact leaves), and with a leaf made a tree again by a change in the middle of a range.
TEST_F(RangeWalkTest, VisitsTheRecordsOfItsRange) {
    UseFile();
    std::vector<std::string> keys;
    for (const auto& [prefix, n] :
         {std::pair<std::string, uint32_t>{"a", 300}, {"b", 900}, {"c", 3}, {"e", 200}})
        for (uint32_t i = 0; i < n; ++i) keys.push_back(prefix + Key(i * 2));
    const auto dataLength = [](const std::string& k) {
        return 30u + static_cast<uint8_t>(k.back()) % 7;
    };
    for (const std::string& k : keys) Put(k, dataLength(k));
    ASSERT_GT(Level(0).size(), 10u);

    const auto expected = [&](const std::string& from, uint32_t prefixLength) {
        std::vector<std::string> out;
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& k : sorted)
            if (k >= from && k.compare(0, prefixLength, from, 0, prefixLength) == 0)
                out.push_back(Image(k, dataLength(k)));
        return out;
    };
    struct Case {
        std::string from;
        uint32_t prefixLength;
    };
    const Case cases[] = {
        {"b", 1},
        {"b" + Key(1), 1},
        {"b" + Key(1200), 1},
        {"b" + Key(1798), 1},
        {"b" + Key(1799), 1},
        {"a", 1},
        {"c", 1},
        {"d", 1},
        {"e" + Key(7), 1},
        {"b" + Key(500), 4},
        {"", 0},
        {"z", 1},
    };
    const auto check = [&](const char* form) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.from + " " + form);
            EXPECT_EQ(RangeOf(*file, c.from, c.prefixLength), expected(c.from, c.prefixLength));
        }
    };
    check("trees");
    CommitNow();
    DropCache();
    check("compact");
    // One leaf in the middle of the b range becomes a dirty tree; the leaves around it stay as
    // they were read.
    keys.push_back("b" + Key(901));
    Put(keys.back(), dataLength(keys.back()));
    check("one dirty tree");
}

// A reader that stops early gets the records up to there.
TEST_F(RangeWalkTest, AReaderMayStopAnywhere) {
    for (uint32_t i = 0; i < 500; ++i) Put("k" + Key(i), 40);
    const std::vector<std::string> all = RangeOf(*file, "k", 1);
    ASSERT_EQ(all.size(), 500u);
    for (size_t limit : {1u, 2u, 137u, 499u}) {
        const std::vector<std::string> some = RangeOf(*file, "k", 1, limit);
        EXPECT_EQ(some, std::vector<std::string>(all.begin(), all.begin() + limit)) << limit;
    }
}

// A record that shares more than its key with the record before keeps the start of its data in
// the compact leaf's head and the rest in the block: the walk hands over the data whole.
TEST_F(RangeWalkTest, DataPartlyInTheHeadComesWhole) {
    UseFile();
    // Leaves before the records of the test, so that theirs is not the root (read as a tree).
    for (uint32_t i = 0; i < 300; ++i) Put("a" + Key(i), 60);
    // Each key is the one before with the first byte of that record's data appended, so each
    // record shares its whole key and a byte of data with the one before.
    std::string key = "p", data = "qrstuvwxyz0123456789";
    std::vector<std::string> want;
    for (int i = 0; i < 12; ++i) {
        Record* r =
            NewRecord(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(data.size()));
        std::memcpy(r->Bytes(), key.data(), key.size());
        std::memcpy(r->Data(), data.data(), data.size());
        InsertRecord(*file, r);
        want.push_back(key + "=" + data);
        key += data[0];
        data = data.substr(1) + data[0];
    }
    CommitNow();
    DropCache();
    EXPECT_EQ(RangeOf(*file, "p", 1), want);
}

// A walk keeps the leaves it reads compact, and does not read the leaf after its range when the
// index entry of that leaf already lies beyond the range.
TEST_F(RangeWalkTest, ReadsOnlyTheLeavesOfItsRangeAndKeepsThemCompact) {
    UseFile();
    // Groups of 5 to 11 records under a 3-byte prefix each, so that some group ends a leaf.
    const auto key = [](uint32_t group, uint32_t i) {
        return "g" + Key(group).substr(2) + Key(i).substr(2);
    };
    for (uint32_t g = 0; g < 300; ++g)
        for (uint32_t i = 0; i < 5 + g % 7; ++i) Put(key(g, i), 150);
    CommitNow();
    const std::vector<PageInfo> leaves = Level(0);
    // A leaf (not the first) after which a group begins a leaf.
    size_t last = 1;
    while (last + 1 < leaves.size() && leaves[last + 1].firstKey.substr(3) != Key(0).substr(2))
        ++last;
    ASSERT_LT(last + 1, leaves.size());
    const std::string group = leaves[last + 1].firstKey.substr(0, 3);
    const uint32_t before = ((uint8_t(group[1]) << 8) | uint8_t(group[2])) - 1;
    DropCache();
    EXPECT_EQ(RangeOf(*file, key(before, 0), 3).size(), 5 + before % 7);
    const Page* p = FindCachedPage(*file, leaves[last].number);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->compact, nullptr) << "the leaf is kept compact";
    EXPECT_EQ(FindCachedPage(*file, leaves[last + 1].number), nullptr)
        << "the leaf beyond the range is not read";
}

// A damaged entry of a leaf the walk reads straight from its block: a range that ends before it
// is walked; one that reaches it raises 1602, as a lookup that reaches it does, and the leaf
// leaves the cache.
TEST_F(RangeWalkTest, ADamagedEntryRaises1602WhenTheWalkReachesIt) {
    UseFile();
    // Groups of 4 records under a 3-byte prefix; records of 200 bytes, some 15 to a leaf.
    const auto key = [](uint32_t group, uint32_t i) {
        return "g" + Key(group).substr(2) + Key(i).substr(3);
    };
    for (uint32_t g = 0; g < 40; ++g)
        for (uint32_t i = 0; i < 4; ++i) Put(key(g, i), 200);
    CommitNow();
    const PageInfo leaf = Level(0)[1];
    ASSERT_GE(leaf.records, 12u);
    const int32_t n = leaf.number;
    std::vector<uint8_t> home = HomeBlock(*file, n);
    PageBlockHeader h;
    std::memcpy(&h, home.data(), sizeof h);
    ASSERT_EQ(h.storedSize, h.unabridgedSize);  // stored as it is
    const std::vector<uint32_t> at = EntryStarts(home, h.recordCount);
    // The group the leaf begins with ends before entry k, the first of the next group; the
    // damaged entry is the one after it (a walk reads the entry after its range).
    const std::string first = leaf.firstKey;
    uint32_t k = 1;
    while (k < h.recordCount && home[at[k]] == 3) ++k;
    ASSERT_LT(k + 2, h.recordCount);
    ASSERT_EQ(home[at[k]], 2u);
    ASSERT_EQ(home[at[k + 1]], 3u);
    const uint32_t damaged = k + 1;
    struct Damage {
        const char* what;
        uint32_t entry;  // the entry the damage is in
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    const Damage damages[] = {
        {"repeats the key before", damaged, [&](auto& b) { b[at[damaged]] = 4; }},
        {"shares more than the record before holds", damaged,
         [&](auto& b) { b[at[damaged]] = 63; }},
        {"a key not above the one before", damaged, [&](auto& b) { b[at[damaged] + 1] = 0; }},
        {"the entries end before the block", h.recordCount - 1u,
         [&](auto& b) {
             const uint16_t count = static_cast<uint16_t>(h.recordCount - 1);
             std::memcpy(b.data() + offsetof(PageBlockHeader, recordCount), &count, 2);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> block = home;
        d.apply(block);
        file->os.Write(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
        DropCache();
        if (d.entry == damaged) {
            // The group the leaf begins with.
            EXPECT_EQ(RangeOf(*file, first, 3).size(), k);
        }
        EXPECT_EQ(SiteOf([&] { RangeOf(*file, first, 1); }), SiteCode(Site::kPageDecodeEnd));
        EXPECT_EQ(FindCachedPage(*file, n), nullptr);
    }
    file->os.Write(PageOffset(n), home.data(), static_cast<uint32_t>(home.size()));
    DropCache();
    EXPECT_EQ(RangeOf(*file, first, 1).size(), 160u - (Level(0)[0].records - 1));
}

}  // namespace
}  // namespace qvl
