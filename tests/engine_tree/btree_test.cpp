// The B-tree over pages and cursors, on private in-memory stores.
#include "engine/btree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "engine/cursor.h"
#include "engine/page.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/site_codes.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "tree_test_util.h"

namespace qvl {
namespace {

using BtreeTest = TreeFixture;

TEST_F(BtreeTest, NewFileRootHoldsOnlyTheEmptyKeyRecord) {
    Page* root = RootPage(*file);
    EXPECT_EQ(file->header.changeCounter, 1);
    EXPECT_EQ(file->header.rootPage, -1);
    EXPECT_EQ(root->number, -1);
    EXPECT_EQ(root->level, 0);
    ASSERT_EQ(TreeCount(root->tree), 1u);
    EXPECT_EQ(TreeFirst(root->tree)->length, 0);
    EXPECT_EQ(root->sizeEstimate, kPageHeaderSize + 5);
    EXPECT_EQ(NewTemporaryPageNumber(*file), -2);  // -1 is taken by the root
    // The empty-key record is found exactly but hidden from Previous and cursors.
    EXPECT_NE(Find(""), nullptr);
    EXPECT_EQ(PrevOf("a"), "-");
    EXPECT_EQ(NextOf(""), "-");
    Cursor& c = NewCursor();
    SetAt(c, "");
    EXPECT_EQ(CursorCurrent(c), nullptr);
    ExpectConsistent();
}

TEST_F(BtreeTest, LookupsAcrossPages) {
    for (uint32_t i = 0; i < 2000; i += 2) Put(Key(i), 40);
    ASSERT_GT(RootPage(*file)->level, 0);
    ExpectConsistent();
    struct Case {
        uint32_t key;
        bool exact;
        int prev, next;  // -1: none
    } cases[] = {{0, true, -1, 2},        {1, false, 0, 2},       {2, true, 0, 4},
                 {999, false, 998, 1000}, {1998, true, 1996, -1}, {5000, false, 1998, -1}};
    auto name = [](int n) { return n < 0 ? std::string("-") : Key(static_cast<uint32_t>(n)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Find(Key(c.key)) != nullptr, c.exact);
        EXPECT_EQ(PrevOf(Key(c.key)), name(c.prev));
        EXPECT_EQ(NextOf(Key(c.key)), name(c.next));
    }
    // The smallest real key has only the hidden empty-key record before it.
    EXPECT_EQ(PrevOf(Key(0)), "-");
    EXPECT_EQ(Walk().size(), 1000u);
}

TEST_F(BtreeTest, NextFromTheLastRecordOfAPageSearchesFromTheRoot) {
    for (uint32_t i = 0; i < 300; ++i) Put(Key(i * 10), 100);
    std::vector<PageInfo> leaves = Level(0);
    ASSERT_GE(leaves.size(), 3u);
    // The last record of a leaf has no in-page successor; its key record
    // (in no tree) and the record itself both find the next leaf's first key.
    Page* leaf = GetPage(*file, leaves[1].number);
    Record* last = TreeLast(leaf->tree);
    Record* next = NextRecord(*file, *last);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(KeyOf(*next), leaves[2].firstKey);
    EXPECT_EQ(NextOf(KeyOf(*last) + "x"), leaves[2].firstKey);
}

TEST_F(BtreeTest, SplitThresholds) {
    // The empty-key record always shares the root leaf: 13 + 5 to begin with.
    struct Case {
        const char* what;
        uint32_t records, length;
        bool splits;
    } cases[] = {
        {"20 records above 4096", 19, 216, false},  // 13 + 5 + 19 * 221 = 4217
        {"21 records above 4096", 20, 216, true},
        {"21 records below 4096", 20, 190, false},  // 13 + 5 + 20 * 195 = 3918
        {"estimate exactly 15094", 1, 15071, false},
        {"estimate 15095", 1, 15072, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file = CreateStoreFile();
        for (uint32_t i = 0; i < c.records; ++i) Put(Key(i), c.length - 4);
        Page* root = RootPage(*file);
        EXPECT_EQ(root->level != 0, c.splits);
        ExpectConsistent();
        if (c.splits) {
            std::vector<PageInfo> leaves = Level(0);
            ASSERT_EQ(leaves.size(), 2u);
            // The keys came in ascending order: the last one alone starts the new page.
            EXPECT_EQ(leaves[0].records, c.records);
            EXPECT_EQ(leaves[1].records, 1u);
            EXPECT_EQ(Level(1)[0].records, 2u);
            EXPECT_EQ(Level(1)[0].firstKey, "");
        }
    }
}

TEST_F(BtreeTest, WhereAPageSplits) {
    // 40 records of 100 bytes split a leaf (13 + 40 * 105 > 4096); the order of the keys
    // decides where.
    struct Case {
        const char* what;
        std::vector<uint32_t> keys;
        bool leftFull;  // the first leaf keeps all but the last key
    };
    std::vector<uint32_t> ascending, descending, lastInTheMiddle;
    for (uint32_t i = 0; i < 39; ++i) ascending.push_back(i * 2);
    descending.assign(ascending.rbegin(), ascending.rend());
    lastInTheMiddle = ascending;
    lastInTheMiddle.back() = 39;  // the 39th record falls between two others
    const Case cases[] = {
        {"ascending", ascending, true},
        {"descending", descending, false},
        {"the last insert in the middle", lastInTheMiddle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file = CreateStoreFile();
        for (uint32_t k : c.keys) Put(Key(k), 100 - 4);
        std::vector<PageInfo> leaves = Level(0);
        ASSERT_EQ(leaves.size(), 2u);
        if (c.leftFull) {
            EXPECT_EQ(leaves[0].records, 39u);  // with the empty-key record
            EXPECT_EQ(leaves[1].firstKey, Key(c.keys.back()));
        } else {
            // The tree root divides the page near its middle.
            EXPECT_GE(leaves[0].records, 10u);
            EXPECT_GE(leaves[1].records, 10u);
        }
        ExpectConsistent();
    }
}

TEST_F(BtreeTest, AscendingRunsFillTheirPages) {
    // Two runs of ascending keys, each through a cursor, fill two key ranges side by side, as
    // the data records of two tables do: each run appends in front of the other's first
    // records. The runs' leaves end up full (a page splits at 13 + 38 * 110 > 4096), on a
    // file whose pages leave the cache at the commits in between as well as in memory.
    UseFile();
    Cursor& a = NewCursor();
    Cursor& b = NewCursor();
    SetAt(a, "");
    SetAt(b, "");
    for (uint32_t i = 0; i < 3000; ++i) {
        CursorInsert(a, MakeRecord("a" + Key(i), 100));
        CursorInsert(b, MakeRecord("b" + Key(i), 100));
        if (i == 1500) CommitNow();
    }
    ExpectConsistent();
    std::vector<PageInfo> leaves = Level(0);
    uint32_t sparse = 0;
    for (const PageInfo& p : leaves) sparse += p.estimate < 4096 - 110;
    // Not full: the pages of the runs' beginnings (split before the runs had pages of their
    // own), the runs' last ones, the ones the commit broke into.
    EXPECT_LE(sparse, 8u);
    EXPECT_LE(leaves.size(), 6000 / 37 + 8);
    const std::vector<std::string> walked = Walk();
    ASSERT_EQ(walked.size(), 6000u);
    EXPECT_EQ(walked.front(), "a" + Key(0));
    EXPECT_EQ(walked.back(), "b" + Key(2999));
}

TEST_F(BtreeTest, ARecordInsertedApartStartsAPageWithTheRecordsAfterIt) {
    // Small records that one leaf holds; the record inserted apart (through the file, or
    // through a cursor linked to its page) starts a page of its own, taking the records after
    // it along; the next ordinary insert behind it joins that page.
    struct Case {
        const char* what;
        bool throughCursor;
        std::string apart;
        std::vector<std::string> firstKeys;  // of the leaves afterwards
    } cases[] = {
        {"in the middle, through the file", false, "c", {"", "c"}},
        {"in the middle, through a cursor", true, "c", {"", "c"}},
        {"at the end, through the file", false, "e", {"", "e"}},
        {"at the end, through a cursor", true, "e", {"", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCursors();
        file = CreateStoreFile();
        for (const char* k : {"a", "b", "d"}) Put(k, 20);
        if (c.throughCursor) {
            Cursor& cursor = NewCursor();
            SetAt(cursor, "b");
            ASSERT_NE(CursorCurrent(cursor), nullptr);  // linked to the leaf
            CursorInsert(cursor, MakeRecord(c.apart, 20), true);
            EXPECT_EQ(At(cursor), c.apart);
            CursorInsert(cursor, MakeRecord(c.apart + "x", 20));
        } else {
            InsertRecordAfter(*file, MakeRecord(c.apart, 20), nullptr, true);
            Put(c.apart + "x", 20);
        }
        std::vector<PageInfo> leaves = Level(0);
        std::vector<std::string> firstKeys;
        for (const PageInfo& p : leaves) firstKeys.push_back(p.firstKey);
        EXPECT_EQ(firstKeys, c.firstKeys);
        ASSERT_EQ(leaves.size(), 2u);
        EXPECT_EQ(leaves[1].records, c.apart == "c" ? 3u : 2u);
        ExpectConsistent();
        EXPECT_EQ(Walk().size(), 5u);
    }
}

TEST_F(BtreeTest, RunsOfGroupedKeysFillTheirPages) {
    // Entries as keys make them: "k", then a value byte and a rising number (duplicates
    // allowed, InsertRecordInRun), or a four-byte value alone (a unique key, InsertUnique),
    // with a record of another range ("z") behind them all so that no page is simply the last
    // of its level. A page split by an insertion that ends a run the page holds alone up to it
    // keeps that run's records; other insertions divide the page at its middle. Pages split at
    // 13 + 58 * 71 > 4096.
    enum Values { kFewBytes, kRising, kShuffled };
    struct Case {
        const char* name;
        Values values;
        uint32_t bytes;  // kFewBytes: distinct value bytes, picked at random for each number
        bool unique;     // a unique key: its value alone is the key
        // The most leaves: full ones where runs end a page's records; where none does, pages
        // divided at their middle, some two thirds full (an insertion taken for a run's end
        // where the next page goes on with the run would leave pages of a few records).
        uint32_t maxLeaves;
    } cases[] = {
        {"four long runs side by side", kFewBytes, 4, false, 3000 / 56 + 4 * 3},
        {"each number a new largest value", kRising, 0, false, 3000 / 56 + 4},
        {"runs shorter than a page", kFewBytes, 200, false, 80},
        {"a unique key's values rising", kRising, 0, true, 3000 / 56 + 4},
        {"a unique key's values in random order", kShuffled, 0, true, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file = CreateStoreFile();
        Put("z", 60);
        // A fixed order, so that the counts of leaves are exact.
        std::mt19937 rng(20);
        std::vector<uint32_t> order(3000);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<std::string> keys;
        for (uint32_t n = 0; n < 3000; ++n) {
            // A new largest value: the whole key rises, and only the group prefix "k" is shared.
            const std::string value = c.values == kFewBytes
                                          ? std::string(1, static_cast<char>('a' + rng() % c.bytes))
                                      : c.values == kRising ? Key(n)
                                                            : Key(order[n]);
            const std::string key = "k" + value + (c.unique ? "" : Key(n));
            keys.push_back(key);
            if (c.unique) {
                ASSERT_TRUE(InsertUnique(*file, MakeRecord(key, 60), 1));
            } else {
                InsertRecordInRun(*file, MakeRecord(key, 60),
                                  static_cast<uint32_t>(1 + value.size()), 1);
            }
        }
        ExpectConsistent();
        std::sort(keys.begin(), keys.end());
        keys.push_back("z");
        EXPECT_EQ(Walk(), keys);
        EXPECT_LE(Level(0).size(), c.maxLeaves);
    }
}

TEST_F(BtreeTest, ARecordTooLargeToStandAloneRaises1364) {
    EXPECT_EQ(SiteOf([&] { Put(Key(1), kRecordLimit - 1 - 4); }), SiteCode(Site::kSplitTooFew));
}

TEST_F(BtreeTest, RootSplitsRaiseTheLevelAndKeepTheRootNumber) {
    uint32_t n = 0;
    while (RootPage(*file)->level < 2) Put(Key(n++), 400);
    Page* root = RootPage(*file);
    EXPECT_EQ(root->number, -1);
    EXPECT_EQ(root->sizeEstimate, TreeSizeEstimate(root->tree, root->level));
    ExpectConsistent();
    std::vector<std::string> walked = Walk();
    ASSERT_EQ(walked.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(walked[i], Key(i));
    // Index entries are key-only copies of their child's first key.
    for (const PageInfo& p : Level(1)) {
        Page* page = GetPage(*file, p.number);
        TreeForEach(page->tree, [&](Record* e) {
            EXPECT_EQ(e->length, e->keyLength);
            EXPECT_EQ(KeyOf(*e), KeyOf(*TreeFirst(GetPage(*file, e->child)->tree)));
        });
    }
}

TEST_F(BtreeTest, DeletingALeafsRecordsFixesItsIndexEntry) {
    for (uint32_t i = 0; i < 200; ++i) Put(Key(i), 200);
    std::vector<PageInfo> leaves = Level(0);
    ASSERT_GE(leaves.size(), 4u);
    const PageInfo victim = leaves[2];
    Page* page = GetPage(*file, victim.number);
    std::vector<std::string> keys;
    TreeForEach(page->tree, [&](Record* r) { keys.push_back(KeyOf(*r)); });

    // Deleting the first record replaces the entry with the new first key.
    Remove(keys[0]);
    ExpectConsistent();
    std::vector<PageInfo> after = Level(0);
    ASSERT_EQ(after.size(), leaves.size());
    EXPECT_EQ(after[2].number, victim.number);
    EXPECT_EQ(after[2].firstKey, keys[1]);

    // Deleting the rest takes the page out of the tree and the cache.
    for (size_t i = 1; i < keys.size(); ++i) Remove(keys[i]);
    ExpectConsistent();
    after = Level(0);
    ASSERT_EQ(after.size(), leaves.size() - 1);
    for (const PageInfo& p : after) EXPECT_NE(p.number, victim.number);
    EXPECT_EQ(FindCachedPage(*file, victim.number), nullptr);
    EXPECT_EQ(Walk().size(), 200u - keys.size());
    EXPECT_EQ(Find(keys[3]), nullptr);
}

TEST_F(BtreeTest, DuplicatesAndStrangersAreFatal) {
    Put("k", 3);
    EXPECT_EQ(SiteOf([&] { Put("k", 1); }), SiteCode(Site::kDuplicateKey));
    Record* stranger = MakeRecord("k");  // same key, not the stored object
    EXPECT_EQ(SiteOf([&] { DeleteRecord(*file, stranger); }), SiteCode(Site::kDeleteMissing));
    FreeRecord(stranger);
    ExpectConsistent();
    EXPECT_EQ(DataOf(*Find("k")).size(), 3u);
}

// A damaged index entry must not send a descent anywhere but one level
// down to a real page: one pointing back at its own page would loop, and a
// number below 0 that no new page has would make up an empty page (a find
// would say "not found" and the next commit meet a page with no parent).
TEST_F(BtreeTest, AnIndexEntryNamingNoChildOneLevelDownIsCorruption) {
    struct Case {
        const char* what;
        bool up;  // points at the root itself, else at page -100000
        uint32_t site;
    } cases[] = {
        {"entry pointing up the tree", true, SiteCode(Site::kChildLevel)},
        {"entry naming a page below 0 that is no new page", false, SiteCode(Site::kChildNumber)},
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 400; ++i) Put(Key(i), 40);
        Page* root = RootPage(*file);
        ASSERT_GT(root->level, 0);
        Record* last = TreeLast(root->tree);
        const int32_t child = last->child;
        last->child = c.up ? root->number : -100000;
        EXPECT_EQ(SiteOf([&] { Find(Key(399)); }), c.site) << c.what;
        EXPECT_EQ(SiteOf([&] { PrevOf(Key(399)); }), c.site) << c.what;
        EXPECT_EQ(SiteOf([&] { Put(Key(1000), 40); }), c.site) << c.what;
        if (!c.up) {
            EXPECT_NE(CheckTree(*file).find("below 0"), std::string::npos);
        }
        EXPECT_EQ(FindCachedPage(*file, -100000), nullptr) << c.what;
        last->child = child;
        for (uint32_t i = 0; i < 400; ++i) Remove(Key(i));
    }
}

TEST_F(BtreeTest, ReaderModeAndFailedRefreshesAreFatal) {
    Put("a");
    Put("b");
    Cursor& c = NewCursor();
    SetAt(c, "b");
    ASSERT_EQ(At(c), "b");
    file->presenceKind = kPresenceReader;
    Record* a = Find("a");
    struct Case {
        const char* what;
        uint32_t site;
        std::function<void()> act;
    } reader[] = {
        {"insert", 1194, [&] { Put("c"); }},
        {"delete", 1203, [&] { DeleteRecord(*file, a); }},
        {"insert at cursor", 231, [&] { CursorInsert(c, MakeRecord("bb")); }},
        {"delete at cursor", 337, [&] { CursorDelete(c); }},
        {"mark cursor page dirty", 337, [&] { CursorMarkDirty(c); }},
    };
    for (const Case& k : reader) EXPECT_EQ(SiteOf(k.act), k.site) << k.what;
    file->presenceKind = kPresenceWriter;
    EXPECT_EQ(Walk(), (std::vector<std::string>{"a", "b"}));  // nothing changed

    SetTreeRefresh([](StoreFile&) { return 5; });
    Case refresh[] = {
        {"root access", 1013, [&] { Find("a"); }},
        {"cursor current", 256, [&] { CursorCurrent(c); }},
        {"insert at cursor", 232, [&] { CursorInsert(c, MakeRecord("bb")); }},
    };
    for (const Case& k : refresh) EXPECT_EQ(SiteOf(k.act), k.site) << k.what;
}

TEST_F(BtreeTest, CursorDeleteWithABrokenParentLinkRaises300) {
    for (uint32_t i = 0; i < 10; ++i) Put(Key(i));
    Cursor& c = NewCursor();
    SetAt(c, Key(5));
    Record* r = CursorCurrent(c);
    ASSERT_NE(r, nullptr);
    Record* saved = r->parent;
    r->parent = Find(Key(9)) == saved ? Find(Key(8)) : Find(Key(9));
    EXPECT_EQ(SiteOf([&] { CursorDelete(c); }), SiteCode(Site::kCursorDeleteParentLink));
    r->parent = saved;
}

TEST_F(BtreeTest, CursorsFollowTheirRecordThroughChanges) {
    for (uint32_t i = 0; i < 40; ++i) Put(Key(i * 2), 150);
    Cursor& c = NewCursor();
    SetAt(c, Key(20));
    ASSERT_EQ(At(c), Key(20));
    Page* linked = c.page;
    ASSERT_NE(linked, nullptr);

    // A deletion elsewhere in its page detaches it; it finds its record again.
    Remove(Key(22));
    EXPECT_EQ(c.page, nullptr);
    EXPECT_EQ(At(c), Key(20));

    // So does a split of its page.
    for (uint32_t i = 0; i < 200; ++i) Put(Key(i * 2 + 1), 150);
    ASSERT_GT(RootPage(*file)->level, 0);
    EXPECT_EQ(At(c), Key(20));

    // Its record deleted through the file: it reports none.
    Remove(Key(20));
    EXPECT_EQ(At(c), "-");

    // A record deleted through another cursor clears the cursors on it.
    Cursor& d = NewCursor();
    Cursor& e = NewCursor();
    SetAt(d, Key(30));
    SetAt(e, Key(30));
    ASSERT_EQ(At(d), Key(30));
    ASSERT_EQ(At(e), Key(30));
    CursorDelete(d);
    EXPECT_EQ(At(d), Key(29));
    EXPECT_EQ(At(e), "-");
    ExpectConsistent();
}

TEST_F(BtreeTest, CursorDeleteLeavesTheCursorOnThePreviousRecord) {
    const uint32_t n = 600;
    for (uint32_t i = 0; i < n; ++i) Put(Key(i), 60);
    ASSERT_GT(Level(0).size(), 3u);
    Cursor& c = NewCursor();
    SetAt(c, Key(n - 1));
    // Deleting from the end backwards crosses every page boundary (first
    // record of a page: the previous record lies in the page before).
    for (uint32_t i = n; i-- > 0;) {
        ASSERT_EQ(At(c), Key(i));
        CursorDelete(c);
    }
    EXPECT_EQ(At(c), "-");  // on the hidden empty-key record
    EXPECT_TRUE(Walk().empty());
    ExpectConsistent();
}

// Steps cross every page boundary both ways, and keep to the record order while pages leave
// the cache between steps and records around the cursor change.
TEST_F(BtreeTest, CursorStepsWalkTheRecordOrderBothWays) {
    UseFile();
    const uint32_t n = 600;
    for (uint32_t i = 0; i < n; ++i) Put(Key(i * 2), 60);
    CommitNow();
    ASSERT_GT(Level(0).size(), 3u);
    Cursor& c = NewCursor();
    SetAt(c, Key(0));
    for (uint32_t i = 1; i < n; ++i) {
        Record* r = CursorStep(c, false);
        ASSERT_NE(r, nullptr) << i;
        ASSERT_EQ(KeyOf(*r), Key(i * 2));
        if (i % 97 == 0) DropCache();
    }
    EXPECT_EQ(CursorStep(c, false), nullptr);  // the end: it stays on the last record
    EXPECT_EQ(At(c), Key(2 * (n - 1)));
    for (uint32_t i = n - 1; i-- > 0;) {
        Record* r = CursorStep(c, true);
        ASSERT_NE(r, nullptr) << i;
        ASSERT_EQ(KeyOf(*r), Key(i * 2));
        if (i % 89 == 0) DropCache();
    }
    EXPECT_EQ(CursorStep(c, true), nullptr);  // before the first: the empty-key record is none
    EXPECT_EQ(At(c), Key(0));

    // A record put in after the cursor's is the next step; the cursor's own record deleted
    // leaves it nowhere to step from.
    SetAt(c, Key(100));
    ASSERT_EQ(At(c), Key(100));
    Put(Key(101), 60);
    Record* r = CursorStep(c, false);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KeyOf(*r), Key(101));
    Remove(Key(101));
    EXPECT_EQ(CursorStep(c, false), nullptr);
    ExpectConsistent();
}

// Skips count the records of one prefix from a key, across leaves and up to the prefix's ends,
// both ways, against the same count on the sorted keys: in the cache as built (tree pages) and
// read back from the file (compact pages).
TEST_F(BtreeTest, SkipRecordsCountsWithinAPrefix) {
    UseFile();
    // Three prefixes of different lengths, each over several leaves.
    std::vector<std::string> keys;
    for (const auto& [prefix, n] :
         {std::pair<std::string, uint32_t>{"a", 500}, {"b", 1500}, {"c", 40}})
        for (uint32_t i = 0; i < n; ++i) keys.push_back(prefix + Key(i * 2));
    for (const std::string& k : keys) Put(k, 20);
    std::sort(keys.begin(), keys.end());
    ASSERT_GT(Level(0).size(), 10u);

    // The model: the key n records on from `from` within its first byte's prefix.
    const auto expected = [&](const std::string& from, uint32_t n, bool backward,
                              uint32_t* passed) {
        auto it = std::upper_bound(keys.begin(), keys.end(), from);
        if (backward) it = std::lower_bound(keys.begin(), keys.end(), from);
        std::string last = "-";
        for (*passed = 0; *passed < n; ++*passed) {
            if (backward ? it == keys.begin() : it == keys.end()) break;
            const std::string& k = backward ? *std::prev(it) : *it;
            if (k[0] != from[0]) break;
            last = k;
            backward ? --it : ++it;
        }
        return last;
    };
    struct Case {
        std::string from;
        uint32_t n;
    };
    const Case cases[] = {
        {"b" + Key(0), 1},    {"b" + Key(0), 999},  {"b" + Key(1), 1000},
        {"b" + Key(2998), 1}, {"b" + Key(2998), 5}, {"b" + Key(1200), 10000},
        {"a" + Key(998), 3},  {"a", 500},           {"a", 501},
        {"c" + Key(40), 7},   {"c" + Key(78), 100}, {"b" + Key(1500), 733},
    };
    for (bool compact : {false, true}) {
        if (compact) {
            CommitNow();
            DropCache();
        }
        for (const Case& c : cases) {
            for (bool backward : {false, true}) {
                SCOPED_TRACE(c.from + " n=" + std::to_string(c.n) + (backward ? " back" : "") +
                             (compact ? " compact" : ""));
                uint32_t want = 0, got = 0;
                const std::string key = expected(c.from, c.n, backward, &want);
                OwnedRecord from = Owned(MakeRecord(c.from));
                Record* r = SkipRecords(*file, *from, c.n, backward, 1, &got);
                EXPECT_EQ(r != nullptr ? KeyOf(*r) : "-", key);
                EXPECT_EQ(got, want);
            }
        }
    }
}

// A unique insert refuses a taken key without changing a page (on a committed file nothing
// becomes dirty), and inserts a free one, also where it splits a page.
TEST_F(BtreeTest, InsertUniqueRefusesATakenKey) {
    UseFile();
    for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(InsertUnique(*file, MakeRecord(Key(i * 2), 40)));
    CommitNow();
    for (uint32_t i : {0u, 2u, 300u, 598u}) {
        EXPECT_FALSE(InsertUnique(*file, MakeRecord(Key(i), 7))) << i;
        EXPECT_EQ(file->dirtyCount, 0u) << i;
        ASSERT_NE(Find(Key(i)), nullptr);
        EXPECT_EQ(Find(Key(i))->DataLength(), 40u) << "the stored record stays";
    }
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_TRUE(InsertUnique(*file, MakeRecord(Key(i * 2 + 1), 40)));
    EXPECT_EQ(Walk().size(), 600u);
    ExpectConsistent();
}

TEST_F(BtreeTest, InsertAtCursorAppendsInOrder) {
    Cursor& c = NewCursor();
    SetAt(c, "");
    CursorCurrent(c);
    const uint32_t n = 5000;
    for (uint32_t i = 0; i < n; ++i) {
        CursorInsert(c, MakeRecord(Key(i), 80));
        ASSERT_EQ(At(c), Key(i));
    }
    ExpectConsistent();
    std::vector<std::string> walked = Walk();
    ASSERT_EQ(walked.size(), n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(walked[i], Key(i));
    // A cursor that holds no page inserts through the file.
    Cursor& d = NewCursor();
    SetAt(d, Key(n + 5));
    CursorInsert(d, MakeRecord(Key(n + 7)));
    EXPECT_EQ(At(d), Key(n + 7));
    CursorSet(d, MakeRecord(Key(n + 9), 5), true);
    EXPECT_EQ(At(d), Key(n + 9));
    EXPECT_EQ(DataOf(*CursorCurrent(d)).size(), 5u);
}

TEST_F(BtreeTest, OnAFileAnEmptiedLeafGivesUpItsSlot) {
    UseFile();
    for (uint32_t i = 0; i < 300; ++i) Put(Key(i), 200);
    CommitNow();
    std::vector<PageInfo> leaves = Level(0);
    ASSERT_GE(leaves.size(), 5u);
    const PageInfo victim = leaves[2];
    ASSERT_GE(victim.number, 0);  // placed in a region by the commit
    const int k = RegionOfPage(*file, victim.number);
    const uint32_t regionUnits = file->header.regionEnd[k] - file->header.regionStart[k];
    std::vector<std::string> keys;
    TreeForEach(GetPage(*file, victim.number)->tree, [&](Record* r) { keys.push_back(KeyOf(*r)); });
    for (const std::string& key : keys) Remove(key);
    // The region's last page moved into the hole; its parent entry followed.
    EXPECT_EQ(file->header.regionEnd[k] - file->header.regionStart[k], regionUnits - k);
    EXPECT_EQ(Level(0).size(), leaves.size() - 1);
    ExpectConsistent();
    CommitNow();
    Reopen();
    ExpectConsistent();
    EXPECT_EQ(Walk().size(), 300u - keys.size());
}

TEST_F(BtreeTest, SearchesPassThroughIndexPagesKeptCompact) {
    UseFile();
    std::set<std::string> model;
    // Descending: the pages split at their middle, so that the tree has two index levels.
    for (uint32_t i = 6000; i-- > 0;) {
        Put(Key(3 * i + 1), 200);
        model.insert(Key(3 * i + 1));
    }
    CommitNow();
    ASSERT_GE(RootPage(*file)->level, 2);
    const std::vector<PageInfo> index = Level(1);
    ASSERT_GE(index.size(), 2u);
    std::vector<PageInfo> pages = Level(0);
    pages.insert(pages.end(), index.begin(), index.end());
    DropCache();

    // Exact, previous and next lookups agree with the model at the ends, at
    // every page's first key (the keys of the index entries) and around it.
    std::vector<uint32_t> probes = {0, 1, 2, 3 * 5999 + 1, 3 * 5999 + 2, 100000};
    for (const PageInfo& p : pages) {
        if (p.firstKey.size() != 4) continue;  // the leftmost page starts at the empty key
        const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(p.firstKey[0])) << 24 |
                           static_cast<uint32_t>(static_cast<uint8_t>(p.firstKey[1])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(p.firstKey[2])) << 8 |
                           static_cast<uint8_t>(p.firstKey[3]);
        probes.insert(probes.end(), {n - 1, n, n + 1});
    }
    for (uint32_t n : probes) {
        SCOPED_TRACE(n);
        const std::string k = Key(n);
        auto above = model.upper_bound(k);
        auto notBelow = model.lower_bound(k);
        EXPECT_EQ(Find(k) != nullptr, model.count(k) == 1);
        EXPECT_EQ(PrevOf(k), notBelow == model.begin() ? "-" : *std::prev(notBelow));
        EXPECT_EQ(NextOf(k), above == model.end() ? "-" : *above);
    }

    // A page read by a search stays compact until the tree code asks for it,
    // and then holds the same entries as a tree.
    Find(index[0].firstKey.empty() ? Key(1) : index[0].firstKey);
    Page* cached = FindCachedPage(*file, index[0].number);
    ASSERT_NE(cached, nullptr);
    EXPECT_NE(cached->compact, nullptr);
    EXPECT_EQ(cached->tree, nullptr);
    Page* expanded = GetPage(*file, index[0].number);
    EXPECT_EQ(expanded->compact, nullptr);
    ASSERT_NE(expanded->tree, nullptr);
    EXPECT_EQ(TreeCount(expanded->tree), index[0].records);
    EXPECT_EQ(expanded->sizeEstimate, index[0].estimate);
    ExpectConsistent();

    // Changes descend through pages a search left compact.
    DropCache();
    Find(Key(1));
    Put(Key(2), 10);
    Remove(Key(4));
    EXPECT_NE(Find(Key(2)), nullptr);
    EXPECT_EQ(Find(Key(4)), nullptr);
    ExpectConsistent();
}

// Once every entry of an index page is decoded, searches find their entries among the four
// bytes each key holds after the prefix the page's entries share. Exact, previous and next
// lookups agree with a model there: index pages whose entries all share a long stem, keys
// that are prefixes of the stem or part from it inside it, keys whose four bytes after the
// stem are equal and that differ only later, and the first entry of each page, which need not
// share the stem (the empty key of a level's first page).
TEST_F(BtreeTest, SearchesOfIndexPagesDecodedWholeAgreeWithAModel) {
    UseFile();
    const std::string stem = "stem-shared-by-all-";
    std::set<std::string> model;
    const auto put = [&](const std::string& k) {
        if (model.insert(k).second) Put(k, 900);
    };
    for (uint32_t i = 0; i < 3000; ++i) {
        put(stem + BigEndianKey(7 * i + 3));
        // Pairs whose four bytes after the stem are equal.
        if (i % 5 == 0) put(stem + BigEndianKey(7 * i + 3) + "tail" + std::to_string(i % 3));
    }
    // Few below the stem: the first leaf holds them, so the entries of the first index page of
    // each level after its first (the empty key) share the stem.
    for (uint32_t i = 0; i < 3; ++i) put("a" + BigEndianKey(i * 11));
    // Above them all, still sharing the stem: the root's entries after its first (the empty
    // key) then share the stem too.
    for (uint32_t i = 0; i < 600; ++i) put(stem + "\xff" + BigEndianKey(i));
    CommitNow();
    ASSERT_GE(RootPage(*file)->level, 2);

    std::vector<std::string> probes = {"a", "s", stem.substr(0, 4), stem, "zz", "zzz", "\xff"};
    for (size_t j = 1; j <= stem.size(); ++j) {
        std::string low = stem.substr(0, j), high = low;
        probes.push_back(low);
        if (j < stem.size()) {
            low += static_cast<char>(stem[j] - 1);
            high += static_cast<char>(stem[j] + 1);
            probes.insert(probes.end(), {low, high});
        }
    }
    for (const std::string& k : model) {
        if (k.size() < stem.size() + 4) continue;
        std::string before = k, after = k;
        before.back() = static_cast<char>(before.back() - 1);
        after.back() = static_cast<char>(after.back() + 1);
        probes.insert(probes.end(), {k, before, after, k + std::string(1, '\0'), k + "\xff",
                                     k.substr(0, k.size() - 1)});
    }
    // The first pass decodes the index pages as the searches reach their entries; the second
    // searches them decoded whole.
    DropCache();
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& k : probes) {
            SCOPED_TRACE(testing::PrintToString(k));
            auto above = model.upper_bound(k);
            auto notBelow = model.lower_bound(k);
            ASSERT_EQ(Find(k) != nullptr, model.count(k) == 1) << pass;
            ASSERT_EQ(PrevOf(k), notBelow == model.begin() ? "-" : *std::prev(notBelow)) << pass;
            ASSERT_EQ(NextOf(k), above == model.end() ? "-" : *above) << pass;
        }
    }
    ExpectConsistent();
}

// The first exact lookup in a leaf whose entries after the first share the same prefix length
// with the one before and carry no length words (a table's data records, numbered in a row)
// finds its entry without walking the entries before it. Lookups agree with a model for keys
// in the leaf, between, below and above its keys, prefixes of them, longer ones, and keys that
// part from the shared prefix; each lookup is the first in its leaf.
TEST_F(BtreeTest, FirstLookupsInLeavesOfOneShape) {
    struct Shape {
        const char* name;
        std::string (*key)(uint32_t i);
        uint32_t count, dataLength;
    };
    const Shape shapes[] = {
        {"numbers in a row after a prefix",
         [](uint32_t i) {
             return std::string("T\x01\x02\x03\xf3\x00\x00\x01", 8) + static_cast<char>(i + 2);
         },
         40, 200},
        {"two bytes after the prefix, the first rising",
         [](uint32_t i) {
             return std::string("pre") + static_cast<char>(3 * i + 1) +
                    static_cast<char>((i * 37) % 251);
         },
         60, 40},
        {"single bytes sharing nothing", [](uint32_t i) { return std::string(1, 'a' + i); }, 20,
         100},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        UseFile();
        std::set<std::string> model;
        for (uint32_t i = 0; i < shape.count; ++i) {
            Put(shape.key(i), shape.dataLength);
            model.insert(shape.key(i));
        }
        CommitNow();
        std::vector<std::string> probes = {"", "\xff", std::string(12, '\0')};
        for (const std::string& k : model) {
            std::string below = k, above = k, early = k;
            below.back() = static_cast<char>(below.back() - 1);
            above.back() = static_cast<char>(above.back() + 1);
            early[0] = static_cast<char>(early[0] - 1);
            probes.insert(probes.end(), {k, below, above, early, k.substr(0, k.size() - 1),
                                         k + std::string(1, '\0'), k + "zz"});
        }
        for (const std::string& k : probes) {
            SCOPED_TRACE(testing::PrintToString(k));
            DropCache();
            const Record* r = Find(k);
            ASSERT_EQ(r != nullptr, model.count(k) == 1 || k.empty());
            if (r != nullptr && !k.empty()) {
                OwnedRecord expected = Owned(MakeRecord(k, shape.dataLength));
                ASSERT_EQ(KeyOf(*r), k);
                ASSERT_EQ(DataOf(*r), DataOf(*expected));
            }
        }
        file.reset();
        std::remove(path.c_str());
        file = CreateStoreFile();
    }
}

TEST_F(BtreeTest, ARecordFoundInACompactLeafStaysTheLeafsRecord) {
    UseFile();
    for (uint32_t i = 0; i < 3000; ++i) Put(Key(i), 200);
    CommitNow();
    DropCache();
    Record* found = Find(Key(1500));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(KeyOf(*found), Key(1500));
    // Found again, it is the same record. It has no neighbours in the
    // compact leaf: a step from it searches from the root, which reads the
    // leaf as a tree, with the record in it.
    EXPECT_EQ(Find(Key(1500)), found);
    Record* next = NextRecord(*file, *found);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(KeyOf(*next), Key(1501));
    // Few pages are read, so none leaves the cache.
    OwnedRecord key = Owned(MakeRecord(Key(1500)));
    Page* leaf = nullptr;
    EXPECT_EQ(FindExactInLeaf(*file, *key, &leaf), found);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->compact, nullptr);
    EXPECT_TRUE(found->InTree());
    ASSERT_NE(TreeSuccessor(found), nullptr);
    EXPECT_EQ(KeyOf(*TreeSuccessor(found)), Key(1501));
    ExpectConsistent();

    // A record found in a compact leaf is deleted like any other.
    DropCache();
    Remove(Key(1500));
    Remove(Key(1501));
    EXPECT_EQ(Find(Key(1500)), nullptr);
    EXPECT_EQ(NextOf(Key(1499)), Key(1502));
    ExpectConsistent();
    CommitNow();
    DropCache();
    EXPECT_EQ(Walk().size(), 2998u);
}

// A file larger than the cache, whose leaves differ in every way the cache
// reuses buffers and records by: pages of a few large records, of hundreds of
// small ones, compressed pages, and records whose lengths differ by a few
// bytes. Exact lookups in a mixed order read one leaf after another into the
// buffers the last leaf to leave the cache gave up.
TEST_F(BtreeTest, ExactLookupsReadLeavesOfEveryShapeOneAfterAnother) {
    UseFile();
    struct Band {
        uint32_t first, count, dataLength;
        bool runs;        // data of one repeated byte: the page is stored compressed
        uint32_t spread;  // data lengths run from dataLength to dataLength + spread - 1
    };
    const Band bands[] = {{0, 800, 3000, false, 1},
                          {10000, 6000, 8, false, 1},
                          {20000, 600, 600, true, 1},
                          {30000, 4000, 197, false, 8}};
    const auto data = [](const Band& b, uint32_t n) {
        const uint32_t length = b.dataLength + n % b.spread;
        std::string d(length, 'z');
        if (!b.runs)
            for (uint32_t i = 0; i < length; ++i) d[i] = static_cast<char>(n * 7 + i);
        return d;
    };
    std::vector<std::pair<const Band*, uint32_t>> all;
    for (const Band& b : bands) {
        for (uint32_t n = b.first; n < b.first + b.count; ++n) {
            const std::string k = Key(n), d = data(b, n);
            Record* r = NewRecord(static_cast<uint32_t>(k.size()), static_cast<uint32_t>(d.size()));
            std::memcpy(r->Bytes(), k.data(), k.size());
            std::memcpy(r->Data(), d.data(), d.size());
            InsertRecord(*file, r);
            all.push_back({&b, n});
        }
    }
    CommitNow();
    DropCache();
    std::mt19937 rng(11);
    for (int pass = 0; pass < 2; ++pass) {
        std::shuffle(all.begin(), all.end(), rng);
        for (const auto& [band, n] : all) {
            const Record* r = Find(Key(n));
            ASSERT_NE(r, nullptr) << n;
            ASSERT_EQ(DataOf(*r), data(*band, n)) << n;
        }
    }
    EXPECT_LE(file->cleanLeafBytes + file->cleanIndexBytes, kCleanBudget + 16384);
    ExpectConsistent();
}

// A compact leaf keeps its entries' keys and leaves the rest in the block.
// Here each record shares more with the one before than that one's key (keys
// of one letter repeated, data starting with the same letter): the prefix
// reaches into the record before's data.
TEST_F(BtreeTest, ExactLookupsWhereEntriesShareMoreThanTheKeyBefore) {
    UseFile();
    const auto data = [](uint32_t n) {
        std::string d(20, 'q');
        for (uint32_t i = 0; i < 200; ++i) d += static_cast<char>('0' + (n + i) % 10);
        return d;
    };
    for (uint32_t n = 1; n <= 40; ++n) {
        const std::string bytes = std::string(n, 'q') + data(n);
        Record* r = NewRecord(n, static_cast<uint32_t>(bytes.size()) - n);
        std::memcpy(r->Bytes(), bytes.data(), bytes.size());
        InsertRecord(*file, r);
    }
    CommitNow();
    ASSERT_GE(RootPage(*file)->level, 1);
    DropCache();
    // The lookups read the leaves compact; they become trees part way through.
    for (uint32_t n : {40u, 1u, 17u, 2u, 39u, 20u, 3u, 33u, 8u, 12u, 27u, 5u}) {
        const Record* r = Find(std::string(n, 'q'));
        ASSERT_NE(r, nullptr) << n;
        EXPECT_EQ(DataOf(*r), data(n)) << n;
    }
    EXPECT_EQ(Walk().size(), 40u);
    ExpectConsistent();
}

// Exact lookups in pages read from the file agree with a model for keys
// of every length up to past 256 bytes, many of them prefixes of others or
// sharing long prefixes, among absent keys that lie between them. The cache
// is dropped every few lookups, so that many are the first in their pages.
TEST_F(BtreeTest, ExactLookupsInLeavesOfLongAndPrefixKeys) {
    UseFile();
    const uint32_t seed = TestSeed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::set<std::string> model, absent;
    for (uint32_t i = 0; i < 3000; ++i) {
        const uint32_t stem = rng() % 40;
        std::string k = std::string(rng() % 3 == 0 ? 250 : 3, static_cast<char>('a' + stem % 7)) +
                        RandomKey(rng, 12);
        if (rng() % 5 == 0) k.resize(k.size() + rng() % 60, 'q');
        (rng() % 4 == 0 ? absent : model).insert(k);
    }
    for (const std::string& k : model) {
        absent.erase(k);
        Put(k, 30);
    }
    CommitNow();
    DropCache();
    std::vector<std::string> probes(model.begin(), model.end());
    probes.insert(probes.end(), absent.begin(), absent.end());
    std::shuffle(probes.begin(), probes.end(), rng);
    uint32_t done = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& k : probes) {
            if (++done % (pass == 0 ? 7 : 500) == 0) DropCache();
            const Record* r = Find(k);
            ASSERT_EQ(r != nullptr, model.count(k) == 1) << pass;
            if (r != nullptr) {
                OwnedRecord expected = Owned(MakeRecord(k, 30));
                ASSERT_EQ(KeyOf(*r), k);
                ASSERT_EQ(DataOf(*r), DataOf(*expected));
            }
        }
        DropCache();
    }
}

// Leaves whose entries are all of one length, looked up again and again as a
// key's leaves are: each stays compact (decoded whole, flat) instead of
// becoming a tree, gives back the records it handed out when it is read
// again, and still gives a step, a cursor or a change the leaf as a tree.
TEST_F(BtreeTest, LeavesOfEntriesOfOneLengthStayCompactThroughLookups) {
    UseFile();
    const uint32_t count = 4000;
    for (uint32_t i = 0; i < count; ++i) Put(Key(2 * i), 9);
    CommitNow();
    DropCache();
    std::mt19937 rng(5);
    for (uint32_t round = 0; round < 6 * count; ++round) {
        const uint32_t n = rng() % (2 * count);
        const Record* r = Find(Key(n));
        ASSERT_EQ(r != nullptr, n % 2 == 0) << n;
        // The forms a lookup leaves (scanned, decoded, flat, handouts given
        // and given back) are counted as they are.
        ASSERT_TRUE(CleanMemoryCounted(*file)) << "after lookup " << round;
        if (r == nullptr) continue;
        OwnedRecord expected = Owned(MakeRecord(Key(n), 9));
        ASSERT_EQ(KeyOf(*r), Key(n));
        ASSERT_EQ(DataOf(*r), DataOf(*expected));
    }
    // Every leaf was looked up some hundred times: none became a tree, and
    // each holds little more than its entries' bytes. (The first leaf also
    // holds the empty-key record, of another length.)
    const std::vector<int32_t> leaves = [&] {
        std::vector<int32_t> out;
        for (const PageInfo& p : Level(0)) out.push_back(p.number);
        out.erase(out.begin());
        return out;
    }();
    DropCache();
    for (uint32_t i = 0; i < 20 * count; ++i) Find(Key(2 * (rng() % count)));
    for (int32_t n : leaves) {
        const Page* p = FindCachedPage(*file, n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p->tree, nullptr) << n;
        ASSERT_NE(p->compact, nullptr) << n;
        const uint32_t entries = PageRecordCount(*p);
        EXPECT_LT(p->memory, entries * (4 + 9 + 4) + 600) << n << ": " << entries << " entries";
    }
    // A cursor, a step and a change read the leaf as a tree.
    Cursor& c = NewCursor();
    SetAt(c, Key(1000));
    EXPECT_EQ(At(c), Key(1000));
    ASSERT_NE(CursorStep(c, false), nullptr);
    EXPECT_EQ(At(c), Key(1002));
    ClearCursors();
    Remove(Key(1002));
    EXPECT_EQ(Find(Key(1002)), nullptr);
    EXPECT_EQ(NextOf(Key(1000)), Key(1004));
    ExpectConsistent();
    CommitNow();
    DropCache();
    EXPECT_EQ(Walk().size(), count - 1);
}

// In a file larger than the cache, leaves used again (as a key's leaves are
// by lookups) stay cached while leaves read once each (the data leaves those
// lookups lead to) pass through; and a leaf trimmed is kept again when it
// comes back soon. The budget holds throughout.
TEST_F(BtreeTest, LeavesUsedAgainOutstayLeavesReadOnce) {
    UseFile();
    for (uint32_t i = 0; i < 200; ++i) Put("a" + Key(i), 200);
    for (uint32_t i = 0; i < 14000; ++i) Put("b" + Key(i), 200);
    CommitNow();
    std::vector<PageInfo> hot, cold;
    for (const PageInfo& p : Level(0)) (p.firstKey[0] == 'a' ? hot : cold).push_back(p);
    ASSERT_GE(hot.size(), 8u);
    ASSERT_GT(cold.size() * 4096, kCleanBudget);
    DropCache();
    for (int use = 0; use < 2; ++use)
        for (const PageInfo& p : hot) ASSERT_NE(Find(p.firstKey), nullptr);
    std::mt19937 rng(3);
    std::shuffle(cold.begin(), cold.end(), rng);
    for (const PageInfo& p : cold) {
        ASSERT_NE(Find(p.firstKey), nullptr);
        ASSERT_LE(file->cleanLeafBytes + file->cleanIndexBytes, kCleanBudget + 16384);
        ASSERT_TRUE(CleanMemoryCounted(*file));
    }
    for (const PageInfo& p : hot) EXPECT_NE(FindCachedPage(*file, p.number), nullptr) << "hot leaf";
    EXPECT_EQ(FindCachedPage(*file, cold.front().number), nullptr);
    EXPECT_NE(FindCachedPage(*file, cold.back().number), nullptr);
    EXPECT_TRUE(FindCachedPage(*file, cold.back().number)->probation);
    // Leaves read once and trimmed lately, read again, join the leaves kept.
    std::vector<const PageInfo*> trimmed;
    for (size_t i = cold.size(); i-- > 0 && trimmed.size() < 40;) {
        if (FindCachedPage(*file, cold[i].number) == nullptr) trimmed.push_back(&cold[i]);
    }
    ASSERT_EQ(trimmed.size(), 40u);
    uint32_t kept = 0;
    for (const PageInfo* t : trimmed) {
        ASSERT_NE(Find(t->firstKey), nullptr);
        const Page* p = FindCachedPage(*file, t->number);
        ASSERT_NE(p, nullptr);
        kept += !p->probation;
    }
    EXPECT_GE(kept, 30u);
    for (const PageInfo& p : hot) EXPECT_NE(FindCachedPage(*file, p.number), nullptr);
}

// A damaged entry of a leaf: an exact lookup whose answer lies before it
// finds its record; one that has to read the entry raises 1602, and the leaf
// leaves the cache.
TEST_F(BtreeTest, ExactLookupsInADamagedLeaf) {
    UseFile();
    for (uint32_t i = 0; i < 60; ++i) Put(Key(i), 200);
    CommitNow();
    const PageInfo leaf = Level(0)[1];
    ASSERT_GE(leaf.records, 8u);
    DropCache();
    const int32_t n = leaf.number;
    std::vector<uint8_t> home = HomeBlock(*file, n);
    PageBlockHeader h;
    std::memcpy(&h, home.data(), sizeof h);
    ASSERT_EQ(h.storedSize, h.unabridgedSize);  // stored as it is
    const std::vector<uint32_t> at = EntryStarts(home, h.recordCount);
    const uint32_t k = 5;  // the damaged entry; every entry but the first shares 3 key bytes
    const uint32_t first =
        (static_cast<uint8_t>(leaf.firstKey[2]) << 8) | static_cast<uint8_t>(leaf.firstKey[3]);
    ASSERT_EQ(home[at[k]], 3u);
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    const Damage damages[] = {
        {"repeats the key before", [&](auto& b) { b[at[k]] = 4; }},
        {"shares more than the record before holds", [&](auto& b) { b[at[k]] = 63; }},
        {"a key below the one before", [&](auto& b) { b[at[k] + 1] = 0; }},
        {"the key before, sharing as every entry does",
         [&](auto& b) { b[at[k] + 1] = static_cast<uint8_t>(first + k - 1); }},
        {"runs past the block's end",
         [&](auto& b) {
             const uint16_t cut = static_cast<uint16_t>(at[k] + 20);
             std::memcpy(b.data() + offsetof(PageBlockHeader, unabridgedSize), &cut, 2);
         }},
        {"announces a length word the block cannot hold",
         [&](auto& b) {
             const uint16_t cut = static_cast<uint16_t>(at[k] + 2);
             b[at[k]] |= kEntryHasLength;
             std::memcpy(b.data() + offsetof(PageBlockHeader, unabridgedSize), &cut, 2);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<uint8_t> block = home;
        d.apply(block);
        file->os.Write(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
        DropCache();
        for (uint32_t i = 0; i + 1 < k; ++i) {
            const Record* r = Find(Key(first + i));
            ASSERT_NE(r, nullptr) << i;
            EXPECT_EQ(KeyOf(*r), Key(first + i));
        }
        EXPECT_EQ(SiteOf([&] { Find(Key(first + k - 1)); }), SiteCode(Site::kPageDecodeEnd));
        EXPECT_EQ(FindCachedPage(*file, n), nullptr);
        EXPECT_EQ(SiteOf([&] { Find(Key(first + k + 1)); }), SiteCode(Site::kPageDecodeEnd));
        EXPECT_NE(Find(Key(first)), nullptr);
    }
    // Entries that end before the block does (a byte of padding counted in): a lookup that
    // passes every entry raises; one that stops before the end finds its record.
    {
        std::vector<uint8_t> block = home;
        ASSERT_LT(h.storedSize + 1u, block.size());
        const uint16_t longer = static_cast<uint16_t>(h.storedSize + 1);
        std::memcpy(block.data() + offsetof(PageBlockHeader, storedSize), &longer, 2);
        std::memcpy(block.data() + offsetof(PageBlockHeader, unabridgedSize), &longer, 2);
        file->os.Write(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
        DropCache();
        EXPECT_NE(Find(Key(first + 2)), nullptr);
        DropCache();
        const std::string past = Key(first + h.recordCount - 1) + "\x01";
        EXPECT_EQ(SiteOf([&] { Find(past); }), SiteCode(Site::kPageDecodeEnd));
    }
    file->os.Write(PageOffset(n), home.data(), static_cast<uint32_t>(home.size()));
}

TEST_F(BtreeTest, ADamagedIndexPageRaises1602OnASearchAndLeavesTheCache) {
    UseFile();
    // Descending: the pages split at their middle, so that the tree has two index levels.
    for (uint32_t i = 6000; i-- > 0;) Put(Key(3 * i + 1), 200);
    CommitNow();
    ASSERT_GE(RootPage(*file)->level, 2);
    const PageInfo leftmost = Level(1).front();
    DropCache();
    // The leftmost index page starts with the empty key; its second entry
    // claims to share a byte with it.
    const int32_t n = leftmost.number;
    std::vector<uint8_t> block = HomeBlock(*file, n);
    PageBlockHeader h;
    std::memcpy(&h, block.data(), sizeof h);
    ASSERT_EQ(h.storedSize, h.unabridgedSize);  // stored as it is
    const uint32_t second = BlockHeaderLength(h.level, h.recordCount) + 5;
    block[second] = static_cast<uint8_t>((block[second] & ~kEntrySharedMask) | 1);
    file->os.Write(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_EQ(SiteOf([&] { Find(Key(1)); }), SiteCode(Site::kPageDecodeEnd));
    EXPECT_EQ(FindCachedPage(*file, n), nullptr);
    EXPECT_EQ(SiteOf([&] { PrevOf(Key(2)); }), SiteCode(Site::kPageDecodeEnd));
    EXPECT_EQ(SiteOf([&] { NextOf(Key(2)); }), SiteCode(Site::kPageDecodeEnd));
}

TEST_F(BtreeTest, ACursorOnAnEvictedPageFindsTheSameRecord) {
    UseFile();
    for (uint32_t i = 0; i < 400; ++i) Put(Key(i), 100);
    CommitNow();
    Cursor& c = NewCursor();
    SetAt(c, Key(123));
    ASSERT_EQ(At(c), Key(123));
    Page* before = c.page;
    ASSERT_NE(before, nullptr);
    // Reading many clean pages trims the cache, then everything goes.
    EXPECT_EQ(Walk().size(), 400u);
    DropCache();
    EXPECT_EQ(c.page, nullptr);
    Record* r = CursorCurrent(c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(KeyOf(*r), Key(123));
    EXPECT_EQ(DataOf(*r).size(), 100u);
    EXPECT_NE(c.page, nullptr);
}

TEST_F(BtreeTest, CursorDeleteSurvivesItsPageLeavingTheCache) {
    // A cursor kept linked while other pages are read: its page drifts to the
    // cold end of the clean ring, and deleting the page's first record reads
    // pages (to find the record before), which may trim that very page.
    UseFile();
    std::map<std::string, int> model;
    for (uint32_t i = 0; i < 3000; ++i) {
        Put(Key(i), 100);
        model[Key(i)] = 0;
    }
    CommitNow();
    for (uint32_t touched = 0; touched < 60; ++touched) {
        SCOPED_TRACE("pages read in between: " + std::to_string(touched));
        std::vector<PageInfo> leaves = Level(0);
        ASSERT_GT(leaves.size(), touched + 2);
        DropCache();
        const PageInfo& victim = leaves[1 + touched % (leaves.size() - 1)];
        Cursor& c = NewCursor();
        SetAt(c, victim.firstKey);
        ASSERT_EQ(At(c), victim.firstKey);
        for (uint32_t j = 0, n = 0; n < touched && j < leaves.size(); ++j) {
            if (leaves[j].number == victim.number) continue;
            GetPage(*file, leaves[j].number);
            ++n;
        }
        auto it = model.find(victim.firstKey);
        const std::string before = std::prev(it)->first;
        if (touched % 2 == 1) {
            // A lookup keyed by the cold page's own record works the same.
            Record* prev = FindPrevious(*file, *CursorCurrent(c));
            ASSERT_NE(prev, nullptr);
            EXPECT_EQ(KeyOf(*prev), before);
        }
        CursorDelete(c);
        model.erase(it);
        EXPECT_EQ(At(c), before);
        CursorClear(c);
        CommitNow();
    }
    ExpectConsistent();
    std::vector<std::string> expect;
    for (auto& [k, v] : model) expect.push_back(k);
    EXPECT_EQ(Walk(), expect);
}

}  // namespace
}  // namespace qvl
