// The walk over one key range: what it visits, across leaves in either form, and which leaves it
// reads.
#include "engine/range_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

using RangeWalkTest = TreeFixture;

// Collects key and data of every record visited, up to `limit` records.
class Collect final : public RangeVisitor {
  public:
    explicit Collect(size_t limit = SIZE_MAX) : limit_(limit) {}
    bool Visit(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
               uint32_t dataLength) override {
        seen.push_back(std::string(reinterpret_cast<const char*>(key), keyLength) + "=" +
                       std::string(reinterpret_cast<const char*>(data), dataLength));
        return seen.size() < limit_;
    }
    std::vector<std::string> seen;

  private:
    size_t limit_;
};

std::vector<std::string> WalkOf(StoreFile& file, const std::string& from, uint32_t prefixLength,
                                size_t limit = SIZE_MAX) {
    Collect c(limit);
    WalkRange(file, reinterpret_cast<const uint8_t*>(from.data()),
              static_cast<uint32_t>(from.size()), prefixLength, c);
    return c.seen;
}

// Record bytes as MakeRecord makes them, in Collect's form.
std::string Image(const std::string& key, uint32_t dataLength) {
    OwnedRecord r = Owned(MakeRecord(key, dataLength));
    return key + "=" + DataOf(*r);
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
            EXPECT_EQ(WalkOf(*file, c.from, c.prefixLength), expected(c.from, c.prefixLength));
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

// A visitor that says stop ends the walk there.
TEST_F(RangeWalkTest, EndsWhenTheVisitorSaysSo) {
    for (uint32_t i = 0; i < 500; ++i) Put("k" + Key(i), 40);
    const std::vector<std::string> all = WalkOf(*file, "k", 1);
    ASSERT_EQ(all.size(), 500u);
    for (size_t limit : {1u, 2u, 137u, 499u}) {
        const std::vector<std::string> some = WalkOf(*file, "k", 1, limit);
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
    EXPECT_EQ(WalkOf(*file, "p", 1), want);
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
    EXPECT_EQ(WalkOf(*file, key(before, 0), 3).size(), 5 + before % 7);
    const Page* p = FindCachedPage(*file, leaves[last].number);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->compact, nullptr) << "the leaf is kept compact";
    EXPECT_EQ(FindCachedPage(*file, leaves[last + 1].number), nullptr)
        << "the leaf beyond the range is not read";
}

}  // namespace
}  // namespace qvl
