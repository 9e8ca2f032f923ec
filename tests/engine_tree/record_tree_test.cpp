// The per-page record tree and record allocation, without pages.
#include "engine/record_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "engine/record.h"
#include "tree_test_util.h"

namespace qvl {
namespace {

// The tests stand where the entry point would: fatal errors are reported as
// file errors of an armed operation instead of as run-time errors.
const bool g_armed = (CurrentCorruptionContext().armed = true);

class RecordTreeTest : public ::testing::Test {
  protected:
    void TearDown() override {
        TreeFreeAll(root);
        FreeSentinel(nil);
    }
    Record* Insert(const std::string& key, uint32_t dataLength = 0) {
        Record* r = MakeRecord(key, dataLength);
        TreeInsert(root, r, nil);
        return r;
    }
    void ExpectValid() {
        const char* why = nullptr;
        ASSERT_TRUE(TreeCheck(root, nil, &why)) << why;
    }
    std::vector<std::string> Keys() {
        std::vector<std::string> out;
        TreeForEach(root, [&](Record* r) { out.push_back(KeyOf(*r)); });
        return out;
    }

    Record* nil = NewSentinel();
    Record* root = nil;
};

TEST(RecordTest, KeyOrderIsBytewiseUnsignedWithShorterFirst) {
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"", "", 0},          {"", "a", -1},
        {"a", "ab", -1},      {"ab", "b", -1},
        {"\x7f", "\x80", -1}, {"\xff", "\x01\x02", 1},
        {"abc", "abc", 0},    {std::string("a\0", 2), "a", 1},
    };
    for (const Case& c : cases) {
        Record* a = MakeRecord(c.a, 3);  // data bytes never take part
        Record* b = MakeRecord(c.b, 0);
        const int got = CompareKeys(*a, *b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << "'" << c.a << "' vs '" << c.b << "'";
        FreeRecord(a);
        FreeRecord(b);
    }
}

// Short keys are compared a word at a time, long ones by memcmp: a difference at every place of
// keys of every length up to past that bound, either way round, and a byte above 0x7f, gives
// memcmp's order.
TEST(RecordTest, KeyOrderHoldsForADifferenceAtEveryPlace) {
    for (uint32_t length = 1; length <= 20; ++length) {
        for (uint32_t at = 0; at < length; ++at) {
            for (const uint8_t low : {uint8_t{0x01}, uint8_t{0x7f}}) {
                std::string a(length, 'k'), b(length, 'k');
                a[at] = static_cast<char>(low);
                b[at] = static_cast<char>(0x80);
                Record* x = MakeRecord(a, 0);
                Record* y = MakeRecord(b, 0);
                SCOPED_TRACE(testing::Message() << length << " bytes, differing at " << at);
                EXPECT_LT(CompareKeys(*x, *y), 0);
                EXPECT_GT(CompareKeys(*y, *x), 0);
                EXPECT_EQ(CompareKeys(*x, *x), 0);
                FreeRecord(x);
                FreeRecord(y);
            }
        }
    }
}

TEST(RecordTest, LengthLimitRaises824) {
    Record* ok = NewRecord(100, kRecordLimit - 101);  // 15093 bytes
    EXPECT_EQ(ok->length, kRecordLimit - 1);
    FreeRecord(ok);
    EXPECT_EQ(SiteOf([] { NewRecord(100, kRecordLimit - 100); }), SiteCode(Site::kRecordTooLong));
    EXPECT_EQ(SiteOf([] { NewRecord(0x10000, 0x10000); }), SiteCode(Site::kRecordTooLong));
    RecordArena arena;
    EXPECT_EQ(SiteOf([&] { arena.New(kRecordLimit, 0); }), SiteCode(Site::kRecordTooLong));
}

TEST(RecordTest, CopiesAndArenaRecordsOutliveTheirArena) {
    std::vector<Record*> recs;
    {
        RecordArena arena(64);  // small first chunk: forces several chunks
        for (int i = 0; i < 500; ++i) {
            Record* r = arena.New(4, static_cast<uint32_t>(i % 37));
            std::memset(r->Bytes(), i & 0xFF, r->length);
            recs.push_back(r);
        }
    }
    Record* big = MakeRecord(std::string(7000, 'k'), 8000);
    Record* key = CopyKey(*big);
    Record* full = CopyRecord(*recs[77]);
    EXPECT_EQ(key->length, 7000);
    EXPECT_EQ(key->keyLength, 7000);
    EXPECT_EQ(CompareKeys(*key, *big), 0);
    EXPECT_EQ(full->length, recs[77]->length);
    EXPECT_EQ(0, std::memcmp(full->Bytes(), recs[77]->Bytes(), full->length));
    // Free in a scrambled order; the sanitizer build catches a chunk freed early.
    std::mt19937 rng(7);
    std::shuffle(recs.begin(), recs.end(), rng);
    for (Record* r : recs) {
        for (uint16_t j = 0; j < r->length; ++j) ASSERT_EQ(r->Bytes()[j], r->Bytes()[0]);
        FreeRecord(r);
    }
    FreeRecord(big);
    FreeRecord(key);
    FreeRecord(full);
}

TEST_F(RecordTreeTest, LookupsAroundEachKey) {
    for (const char* k : {"b", "d", "f"}) Insert(k);
    struct Case {
        const char* key;
        const char *exact, *floor, *below, *above;
    } cases[] = {
        {"a", nullptr, nullptr, nullptr, "b"}, {"b", "b", "b", nullptr, "d"},
        {"c", nullptr, "b", "b", "d"},         {"d", "d", "d", "b", "f"},
        {"f", "f", "f", "d", nullptr},         {"g", nullptr, "f", "f", nullptr},
        {"", nullptr, nullptr, nullptr, "b"},
    };
    auto name = [](Record* r) { return r ? KeyOf(*r) : std::string("(none)"); };
    auto want = [](const char* s) { return s ? std::string(s) : std::string("(none)"); };
    for (const Case& c : cases) {
        Record* k = MakeRecord(c.key);
        EXPECT_EQ(name(TreeFind(root, *k)), want(c.exact)) << c.key;
        EXPECT_EQ(name(TreeFloor(root, *k)), want(c.floor)) << c.key;
        EXPECT_EQ(name(TreeBelow(root, *k)), want(c.below)) << c.key;
        EXPECT_EQ(name(TreeAbove(root, *k)), want(c.above)) << c.key;
        FreeRecord(k);
    }
}

TEST_F(RecordTreeTest, DuplicateRaises706AndLeavesTreeUnchanged) {
    Insert("a");
    Insert("b");
    Insert("c");
    Record* dup = MakeRecord("b", 9);
    EXPECT_EQ(SiteOf([&] { TreeInsert(root, dup, nil); }), SiteCode(Site::kDuplicateKey));
    EXPECT_EQ(dup->count, 0u);
    FreeRecord(dup);
    ExpectValid();
    EXPECT_EQ(TreeCount(root), 3u);
}

TEST_F(RecordTreeTest, RemovingAnObjectNotInTheTreeRaises780) {
    Insert("a");
    Insert("c");
    Record* stranger = MakeRecord("b");
    Record* twin = MakeRecord("c");  // equal key, other object
    EXPECT_EQ(SiteOf([&] { TreeRemove(root, stranger, nil); }), SiteCode(Site::kDeleteMissing));
    EXPECT_EQ(SiteOf([&] { TreeRemove(root, twin, nil); }), SiteCode(Site::kDeleteMissing));
    FreeRecord(stranger);
    FreeRecord(twin);
    ExpectValid();
}

TEST_F(RecordTreeTest, BrokenParentLinkRaises300) {
    for (int i = 0; i < 7; ++i) Insert(std::string(1, static_cast<char>('a' + i)));
    Record* leaf = TreeFirst(root);
    Record* realParent = leaf->parent;
    leaf->parent = TreeLast(root);  // a parent that does not hold it
    EXPECT_EQ(SiteOf([&] { TreeRemoveLinked(root, leaf, nil); }),
              SiteCode(Site::kCursorDeleteParentLink));
    leaf->parent = realParent;
    Record* stray = MakeRecord("zz");
    stray->count = 1;  // claims to be in a tree, but not this one
    stray->left = stray->right = nil;
    EXPECT_EQ(SiteOf([&] { TreeRemoveLinked(root, stray, nil); }),
              SiteCode(Site::kCursorDeleteParentLink));
    stray->count = 0;
    FreeRecord(stray);
    ExpectValid();
}

TEST_F(RecordTreeTest, BuildTakesTheMiddleAsRoot) {
    for (uint32_t n : {0u, 1u, 2u, 5u, 64u, 1001u}) {
        std::vector<Record*> recs;
        for (uint32_t i = 0; i < n; ++i) recs.push_back(MakeRecord(BigEndianKey(i)));
        Record* t = TreeBuild(recs.data(), n, nil);
        const char* why = nullptr;
        ASSERT_TRUE(TreeCheck(t, nil, &why)) << why;
        EXPECT_EQ(TreeCount(t), n);
        if (n != 0) {
            EXPECT_EQ(t, recs[n / 2]);
        }
        uint32_t i = 0;
        TreeForEach(t, [&](Record* r) { EXPECT_EQ(r, recs[i++]); });
        EXPECT_EQ(TreeSizeEstimate(t, 0), kPageHeaderSize + n * (4 + 5));
        EXPECT_EQ(TreeSizeEstimate(t, 1), kPageHeaderSize + n * (4 + 5 + 4));
        TreeFreeAll(t);
    }
}

// A page whose block is built keeps only its first record: the tree is that record alone, the
// others are freed (the sanitizer build sees a leak or a second free).
TEST_F(RecordTreeTest, KeepFirstLeavesTheSmallestRecordAlone) {
    for (uint32_t n : {0u, 1u, 2u, 5u, 64u}) {
        SCOPED_TRACE(n);
        for (uint32_t i = 0; i < n; ++i) Insert(BigEndianKey(n - 1 - i));
        TreeKeepFirst(root, nil);
        ExpectValid();
        EXPECT_EQ(TreeCount(root), n != 0 ? 1u : 0u);
        if (n != 0) {
            EXPECT_EQ(KeyOf(*root), BigEndianKey(0));
        }
        TreeFreeAll(root);
        root = nil;
    }
}

TEST_F(RecordTreeTest, AWalkGoesInKeyOrderAtAnyDepth) {
    // Removals never rotate, so a tree can grow deep: chains that lean left (the walk's own
    // stack overflows on the way down) and right, with a side branch half way, walked in order.
    for (const bool leanLeft : {true, false}) {
        SCOPED_TRACE(leanLeft ? "leaning left" : "leaning right");
        const uint32_t n = 120;
        std::vector<Record*> chain;
        for (uint32_t i = 0; i < n; ++i) {
            chain.push_back(MakeRecord(BigEndianKey(leanLeft ? 2 * (n - i) : 2 * i)));
        }
        for (uint32_t i = 0; i < n; ++i) {
            Record* r = chain[i];
            r->parent = i == 0 ? nullptr : chain[i - 1];
            r->left = r->right = nil;
            (leanLeft ? r->left : r->right) = i + 1 < n ? chain[i + 1] : nil;
            r->count = n - i;
        }
        // A side branch at depth 70: the key just beside its node's, on the other side.
        Record* side = MakeRecord(BigEndianKey(leanLeft ? 2 * (n - 70) + 1 : 2 * 70 - 1));
        side->left = side->right = nil;
        side->count = 1;
        side->parent = chain[70];
        (leanLeft ? chain[70]->right : chain[70]->left) = side;
        for (uint32_t i = 0; i <= 70; ++i) ++chain[i]->count;
        root = chain[0];
        ExpectValid();
        std::vector<std::string> walked = Keys();
        ASSERT_EQ(walked.size(), n + 1);
        EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
        EXPECT_EQ(TreeSizeEstimate(root, 0), kPageHeaderSize + (n + 1) * (4 + 5));
        TreeFreeAll(root);
        root = nil;
    }
}

TEST_F(RecordTreeTest, AscendingInsertsStayBalanced) {
    // The rotation rule keeps ordered insertion (bulk loads) shallow, and the
    // tree root near the middle, which splits rely on.
    const uint32_t n = 3000;
    for (uint32_t i = 0; i < n; ++i) Insert(BigEndianKey(i));
    ExpectValid();
    EXPECT_LE(TreeHeight(root), 2 * 12 + 2);
    EXPECT_GE(root->left->count, n / 4);
    EXPECT_GE(root->right->count, n / 4);
}

TEST_F(RecordTreeTest, RandomModelAgainstStdSet) {
    const uint32_t seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::set<std::string> model;
    for (int step = 0; step < 20000; ++step) {
        const std::string key = RandomKey(rng, 3);
        const int op = static_cast<int>(rng() % 10);
        Record* probe = MakeRecord(key);
        if (op < 5) {
            if (model.insert(key).second) {
                TreeInsert(root, MakeRecord(key, rng() % 5), nil);
            } else {
                ASSERT_NE(TreeFind(root, *probe), nullptr);
            }
        } else if (op < 8) {
            Record* r = TreeFind(root, *probe);
            ASSERT_EQ(r != nullptr, model.count(key) == 1);
            if (r != nullptr) {
                model.erase(key);
                if (op == 5) {
                    TreeRemove(root, r, nil);
                } else {
                    TreeRemoveLinked(root, r, nil);
                }
                FreeRecord(r);
            }
        } else {
            auto it = model.upper_bound(key);
            Record* above = TreeAbove(root, *probe);
            ASSERT_EQ(above ? KeyOf(*above) : "-", it == model.end() ? "-" : *it);
            auto lb = model.lower_bound(key);
            Record* below = TreeBelow(root, *probe);
            ASSERT_EQ(below ? KeyOf(*below) : "-", lb == model.begin() ? "-" : *std::prev(lb));
            if (above != nullptr) {
                Record* pred = TreePredecessor(above);
                ASSERT_EQ(pred ? KeyOf(*pred) : "-", it == model.begin() ? "-" : *std::prev(it));
            }
        }
        FreeRecord(probe);
        if (step % 1000 == 999) {
            ExpectValid();
            ASSERT_EQ(Keys(), std::vector<std::string>(model.begin(), model.end()));
        }
    }
}

}  // namespace
}  // namespace qvl
