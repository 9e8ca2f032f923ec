// Pages on a real file: placing, moving and reloading them, the cache's
// rings, loads through the log map, and damaged pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/block_writer.h"
#include "engine/btree.h"
#include "engine/corruption.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/site_of.h"

namespace qvl {
namespace {

using test::SiteOf;

// Writes every block at its home offset: a commit without a log, enough for
// files only this test touches.
class HomeWriter : public BlockWriter {
  public:
    // The first 4 bytes of a block hold its home offset in the file. Returning true tells the pass
    // that the block has reached its home, so the page becomes clean; ToLog further down returns
    // false to keep it dirty.
    bool WriteBlock(StoreFile& f, uint8_t* block, uint32_t length, int pass) override {
        uint32_t home;
        std::memcpy(&home, block, 4);
        f.os.Write(home, block, length);
        ++written;
        return true;
    }
    int written = 0;
};

// Runs the steps of a commit in the order they depend on. The place pass gives pages slots of
// their size and builds blocks, compacting may move pages again, and only then does the log pass
// write, when home offsets and child numbers are final. The header goes out last, because its
// regions and root number change with the moves. A failed assertion leaves only this function, so
// a caller that must stop wraps the call in ASSERT_NO_FATAL_FAILURE.
void CommitInPlace(StoreFile& f) {
    WriteDirtyPages(f, kPassPlace, nullptr);
    CompactRegions(f);
    HomeWriter w;
    WriteDirtyPages(f, kPassLog, &w);
    ASSERT_EQ(f.dirtyCount, 0u);
    f.header.logStart = f.header.logEnd = EndOfPageArea(f.header);
    f.os.Write(0, &f.header, kHeaderSize);
    f.updateInProgress = false;
}

// A record with an 8-byte key and `data` bytes that do not compress.
Record* Rec(const std::string& key, uint32_t data) {
    Record* r = NewRecord(static_cast<uint32_t>(key.size()), data);
    std::memcpy(r->Bytes(), key.data(), key.size());
    // The seed comes from the key, so within one run a key gets the same data each time.
    uint32_t x = 0x9E3779B9u ^ static_cast<uint32_t>(std::hash<std::string>{}(key));
    for (uint32_t i = 0; i < data; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short cycles.
        r->Data()[i] = static_cast<uint8_t>(x >> 16);
    }
    return r;
}

// Makes a probe for lookups, which the caller releases with FreeRecord. It is not put into a tree.
Record* Key(const std::string& key) {
    return NewKeyRecord(reinterpret_cast<const uint8_t*>(key.data()),
                        static_cast<uint32_t>(key.size()));
}

bool Has(StoreFile& f, const std::string& key) {
    Record* k = Key(key);
    const bool found = FindExact(f, *k) != nullptr;
    FreeRecord(k);
    return found;
}

// Gives the leaf's number as of now; a later commit may change it. INT32_MIN marks the lack of a
// leaf, because 0 is a valid page and small negative numbers are temporary ones.
int32_t PageOf(StoreFile& f, const std::string& key) {
    Record* k = Key(key);
    Page* leaf = nullptr;
    FindExactInLeaf(f, *k, &leaf);
    FreeRecord(k);
    return leaf ? leaf->number : INT32_MIN;
}

// A snapshot of every record of a page, in order.
std::vector<std::string> Contents(Page& p) {
    // Copies the bytes, so the result can still be compared after DiscardAll has dropped the page.
    // Child numbers are not part of it.
    std::vector<std::string> out;
    TreeForEach(p.tree, [&](Record* r) {
        out.emplace_back(reinterpret_cast<const char*>(r->Bytes()), r->length);
    });
    return out;
}

// A file whose root index page leads to four leaves of class 3 ("a".."d"),
// each of five records of 100 data bytes; leaf "a" begins with the empty key.
std::unique_ptr<StoreFile> FourLeaves(const test::ScratchFile& path) {
    auto f = CreatePrivate(path.c_str(), true);
    f->header.changeCounter = 1;
    f->header.rootPage = NewTemporaryPageNumber(*f);
    // Asking for the root under a temporary number creates it, already dirty and with the empty
    // key in its tree, so only the level, the entries and the estimate are set here.
    Page* root = GetPage(*f, f->header.rootPage);
    root->level = 1;
    Record* firstEntry = TreeFirst(root->tree);
    for (char c : {'a', 'b', 'c', 'd'}) {
        Page* leaf = NewPage(*f, NewTemporaryPageNumber(*f));
        // The root's first entry has the empty key, so the first leaf has to start with it too.
        // The other entries copy the first key of their leaf.
        if (c == 'a') TreeInsert(leaf->tree, NewRecord(0, 0), f->nil);
        for (int i = 0; i < 5; ++i)
            TreeInsert(leaf->tree, Rec(std::string(1, c) + std::to_string(i) + "key123", 100),
                       f->nil);
        // TreeInsert works on the bare tree and knows nothing of the page, so the estimate is set
        // by hand. The five records pack to 13 + 5 * 113 bytes, less some 20 for shared prefixes
        // and repeated lengths: more than two units, within three.
        leaf->sizeEstimate = TreeSizeEstimate(leaf->tree, 0);
        MarkDirty(*leaf);
        if (c == 'a') {
            firstEntry->child = leaf->number;
        } else {
            // The root gets its own copy of the key; the original stays in the leaf's tree.
            Record* e = CopyKey(*TreeFirst(leaf->tree));
            e->child = leaf->number;
            TreeInsert(root->tree, e, f->nil);
        }
    }
    root->sizeEstimate = TreeSizeEstimate(root->tree, 1);
    return f;
}

std::vector<std::string> AllKeys() {
    std::vector<std::string> keys;
    for (char c : {'a', 'b', 'c', 'd'})
        for (int i = 0; i < 5; ++i)
            keys.push_back(std::string(1, c) + std::to_string(i) + "key123");
    return keys;
}

TEST(StorePages, CommittedPagesReloadIntoTheirClasses) {
    test::ScratchFile path("reload.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    // Dropping the cached pages makes the lookups below read what the commit wrote.
    DiscardAll(*f);

    EXPECT_TRUE(RegionsOrdered(f->header));
    EXPECT_EQ(f->header.regionEnd[3] - f->header.regionStart[3], 12u);  // four leaves
    EXPECT_EQ(f->header.regionEnd[1] - f->header.regionStart[1], 1u);   // the root
    EXPECT_EQ(RegionOfPage(*f, f->header.rootPage), 1);
    for (const std::string& k : AllKeys()) EXPECT_TRUE(Has(*f, k)) << k;
    EXPECT_EQ(CheckTree(*f), "");
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(f->header));

    // A second StoreFile on the same file sees the same.
    f.reset();
    int error = -1;
    auto g = CreatePrivate(path.c_str(), false, &error);
    ASSERT_TRUE(g) << error;
    EXPECT_TRUE(HasSignature(g->header));
    for (const std::string& k : AllKeys()) EXPECT_TRUE(Has(*g, k)) << k;
}

TEST(StorePages, ShrinkingLeafMovesToClassTwoAndParentFollows) {
    test::ScratchFile path("shrink.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    DiscardAll(*f);

    // Choose a leaf of region 3 that is not its last page.
    const int32_t last = static_cast<int32_t>(f->header.regionEnd[3] - 3);
    char victim = 0;
    // A page that is not last leaves a hole, which the last page of the region has to fill. That
    // tests both moves at once: the victim to region 2 and the last leaf into its slot.
    for (char c : {'b', 'c', 'd', 'a'}) {
        if (PageOf(*f, std::string(1, c) + "0key123") != last) {
            victim = c;
            break;
        }
    }
    // Remembered by its letter, since this leaf's page number is about to change.
    char lastLeaf = 0;
    for (char c : {'a', 'b', 'c', 'd'})
        if (PageOf(*f, std::string(1, c) + "0key123") == last) lastLeaf = c;
    ASSERT_NE(lastLeaf, 0);

    // Two of its five records go: 13 + 3 * 113 bytes fit two units.
    for (int i : {3, 4}) {
        Record* k = Key(std::string(1, victim) + std::to_string(i) + "key123");
        DeleteRecord(*f, FindExact(*f, *k));
        FreeRecord(k);
    }
    CommitInPlace(*f);
    DiscardAll(*f);

    EXPECT_TRUE(RegionsOrdered(f->header));
    EXPECT_EQ(f->header.regionEnd[3] - f->header.regionStart[3], 9u);
    EXPECT_EQ(f->header.regionEnd[2] - f->header.regionStart[2], 2u);
    EXPECT_EQ(RegionOfPage(*f, PageOf(*f, std::string(1, victim) + "0key123")), 2);
    EXPECT_EQ(RegionOfPage(*f, PageOf(*f, std::string(1, lastLeaf) + "0key123")), 3);
    for (int i = 2; i <= kMaxPageUnits; ++i)
        EXPECT_LT(f->header.regionStart[i] - f->header.regionEnd[i - 1], static_cast<uint32_t>(i));
    for (const std::string& k : AllKeys()) {
        const bool gone = k[0] == victim && (k[1] == '3' || k[1] == '4');
        EXPECT_EQ(Has(*f, k), !gone) << k;
    }
    EXPECT_EQ(CheckTree(*f), "");
}

TEST(StorePages, RootNumberFollowsTheRootWhenItGrows) {
    test::ScratchFile path("root.qvl");
    auto f = CreatePrivate(path.c_str(), true);
    ASSERT_TRUE(f);
    InsertRecord(*f, Rec("k0", 50));
    CommitInPlace(*f);
    // The commit has replaced the temporary negative number by a real one.
    EXPECT_GE(f->header.rootPage, 0);
    EXPECT_EQ(RegionOfPage(*f, f->header.rootPage), 1);
    DiscardAll(*f);

    // The eight records of 52 bytes take 57 for the first and 52 for each of the rest, 421 in all.
    // With the header that passes 256 and stays below 512, so the root changes class and leaves
    // region 1 empty.
    for (int i = 1; i < 8; ++i) InsertRecord(*f, Rec("k" + std::to_string(i), 50));
    CommitInPlace(*f);
    DiscardAll(*f);
    EXPECT_EQ(RegionOfPage(*f, f->header.rootPage), 2);
    EXPECT_EQ(f->header.regionEnd[1], f->header.regionStart[1]);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(Has(*f, "k" + std::to_string(i)));
}

TEST(StorePages, IndexBlockCarriesChildNumbersAsTheyStandInTheLogPass) {
    test::ScratchFile path("children.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    DiscardAll(*f);

    // Change leaf "b" and the root, build the blocks, then move leaf "c"
    // before the log pass.
    Record* k = Key("b1key123");
    DeleteRecord(*f, FindExact(*f, *k));
    FreeRecord(k);
    Page* root = GetPage(*f, f->header.rootPage);
    MarkDirty(*root);
    WriteDirtyPages(*f, kPassPlace, nullptr);
    // The block already exists here, built while leaf "c" still had its old number. The move below
    // makes that child number stale, so the log pass has to put in the current ones when it
    // writes.
    ASSERT_TRUE(root->block.bytes);
    const int32_t c = PageOf(*f, "c0key123");
    const int32_t t = NewTemporaryPageNumber(*f);
    MovePage(*f, c, t);

    // Collects the child numbers of index blocks as they are written. Reading them straight from
    // the bytes works because the small root block fits one unit and so is stored plain.
    struct Recorder : BlockWriter {
        bool WriteBlock(StoreFile&, uint8_t* block, uint32_t length, int) override {
            PageBlockHeader h;
            std::memcpy(&h, block, sizeof h);
            if (h.level != 0)
                for (uint32_t i = 0; i < h.recordCount; ++i) {
                    int32_t child;
                    // The array starts at offset 13, which is not aligned for int32_t, hence the
                    // memcpy.
                    std::memcpy(&child, block + kBlockHeaderSize + 4 * i, 4);
                    children.push_back(child);
                }
            return true;
        }
        std::vector<int32_t> children;
    } rec;
    WriteDirtyPages(*f, kPassLog, &rec);
    EXPECT_NE(std::find(rec.children.begin(), rec.children.end(), t), rec.children.end());
    EXPECT_EQ(std::find(rec.children.begin(), rec.children.end(), c), rec.children.end());
}

TEST(StorePages, LoggedCopyDecodesLikeHome) {
    test::ScratchFile path("logmap.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    DiscardAll(*f);

    const int32_t n = PageOf(*f, "c0key123");
    const std::vector<std::string> before = Contents(*GetPage(*f, n));
    const uint32_t length = 3 * kUnitSize;
    std::vector<uint8_t> block(length);
    f->os.ReadExactly(PageOffset(n), block.data(), length);
    // The logged image lies beyond the page area; home is overwritten.
    const uint32_t logged = EndOfPageArea(f->header) + 1024;
    f->os.Write(logged, block.data(), length);
    std::vector<uint8_t> junk(length, 0xEE);
    f->os.Write(PageOffset(n), junk.data(), length);

    // Discard before adding the entry, not after, or the entry would be lost with the rest of the
    // map.
    DiscardAll(*f);
    f->logMap.Add(PageOffset(n), logged);
    EXPECT_EQ(Contents(*GetPage(*f, n)), before);
    EXPECT_EQ(SiteOf([&] {
                  DiscardAll(*f);  // empties the log map: home is read again
                  GetPage(*f, n);
              }),
              1477u);
}

TEST(StorePages, DamagedPageIsNotLeftInTheCache) {
    test::ScratchFile path("damaged.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    DiscardAll(*f);
    const int32_t n = PageOf(*f, "d0key123");
    // PageOf has just loaded the page, and a cached copy would hide the damage written below.
    DiscardAll(*f);

    // The record count says one more than the entries hold.
    std::vector<uint8_t> block(3 * kUnitSize);
    f->os.ReadExactly(PageOffset(n), block.data(), block.size());
    block[10] += 1;
    f->os.Write(PageOffset(n), block.data(), static_cast<uint32_t>(block.size()));
    // The second attempt fails in the same way only if the first left no half-built page behind
    // for GetPage to return.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(SiteOf([&] { GetPage(*f, n); }), SiteCode(Site::kPageDecodeEnd)) << attempt;
    EXPECT_EQ(FindCachedPage(*f, n), nullptr);
    EXPECT_EQ(SiteOf([&] { GetPage(*f, static_cast<int32_t>(f->header.regionEnd[59] + 5)); }),
              1735u);
}

TEST(StorePages, MovePageErrors) {
    auto f = CreateStoreFile();
    f->header.changeCounter = 1;
    f->header.rootPage = NewTemporaryPageNumber(*f);
    GetPage(*f, f->header.rootPage);  // a leaf root holding the empty key
    Page* empty = NewPage(*f, NewTemporaryPageNumber(*f));
    // With no record the page has no key by which its parent entry could be looked up.
    EXPECT_EQ(SiteOf([&] { MovePage(*f, empty->number, -50); }), SiteCode(Site::kMovePageEmpty));
    Page* stray = NewPage(*f, NewTemporaryPageNumber(*f));
    TreeInsert(stray->tree, Rec("x", 4), f->nil);
    // This page has a record, but the root is itself a leaf, so no index entry leads to the page.
    EXPECT_EQ(SiteOf([&] { MovePage(*f, stray->number, -51); }), SiteCode(Site::kMoveParentLeaf));
}

TEST(StorePages, TruncateToContentDropsTheTail) {
    // Declared before the file, so the fault platform is in place when the file is opened and is
    // removed only after it has closed.
    platform::FaultPlatform faults;
    platform::ScopedInstall use(faults);
    test::ScratchFile path("truncate.qvl");
    auto f = FourLeaves(path);
    CommitInPlace(*f);
    std::vector<uint8_t> tail(4096, 0x11);
    f->os.Write(EndOfPageArea(f->header), tail.data(), 4096);
    ASSERT_EQ(StoreFileLength(*f), EndOfPageArea(f->header) + 4096);
    // A truncation the OS refuses is reported.
    platform::FaultRule refused;
    refused.op = platform::FaultOp::kTruncate;
    faults.AddRule(refused);
    // The rule refuses one call: the first truncation fails and leaves the length alone, and the
    // next succeeds without the rule being removed.
    EXPECT_EQ(TruncateToContent(*f), HostErrorOf(platform::kErrWriteFault));
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(f->header) + 4096);
    EXPECT_EQ(TruncateToContent(*f), 0);
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(f->header));
    // It never lengthens a file.
    const uint32_t lastUnit = EndOfPageArea(f->header) - kUnitSize;
    // Saved so that the unit cut off below can be put back for the next step.
    std::vector<uint8_t> last(kUnitSize);
    f->os.ReadExactly(lastUnit, last.data(), kUnitSize);
    f->os.Truncate(lastUnit);
    EXPECT_EQ(TruncateToContent(*f), 0);
    EXPECT_EQ(StoreFileLength(*f), lastUnit);
    f->os.Write(lastUnit, last.data(), kUnitSize);
    f->enlisted = true;  // an enlisted file keeps its length until its transaction ends
    f->os.Write(EndOfPageArea(f->header), tail.data(), 4096);
    TruncateToContent(*f);
    EXPECT_EQ(StoreFileLength(*f), EndOfPageArea(f->header) + 4096);

    // A header that no longer reads as a data file stops the truncation.
    f->enlisted = false;
    f->presenceLocked = false;
    // Both copies of the header are spoiled, in memory and on disk, so reading it again cannot
    // bring the signature back and the length must stay.
    ClearSignature(f->header);
    std::vector<uint8_t> junk(kHeaderSize, 'x');
    f->os.Write(0, junk.data(), kHeaderSize);
    const uint32_t length = StoreFileLength(*f);
    EXPECT_EQ(SiteOf([&] { TruncateToContent(*f); }), SiteCode(Site::kTruncateRefresh));
    EXPECT_EQ(StoreFileLength(*f), length);
}

TEST(StorePages, PrivateFileMustBeADataFile) {
    test::ScratchFile path("notdata.qvl");
    {
        auto f = CreatePrivate(path.c_str(), true);
        std::vector<uint8_t> junk(kHeaderSize, 'x');
        f->os.Write(0, junk.data(), kHeaderSize);
    }
    int error = 0;
    EXPECT_EQ(CreatePrivate(path.c_str(), false, &error), nullptr);
    EXPECT_EQ(error, err::kNotDataFile);
}

// Many commits of a growing and shrinking tree: pages split, change class,
// lose all their records and move; after each commit the file reloads with
// every record in place.
TEST(StorePages, RepeatedCommitsKeepTreeAndRegionsSound) {
    test::ScratchFile path("rounds.qvl");
    auto f = CreatePrivate(path.c_str(), true);
    ASSERT_TRUE(f);
    std::mt19937 rng(99);
    // Model of the tree: it has a key exactly when the tree has the record. The value is not used.
    std::map<std::string, bool> present;
    auto name = [](uint32_t i) {
        char k[16];
        std::snprintf(k, sizeof k, "r%07u", i);
        return std::string(k);
    };
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 600; ++i) {
            // With 4000 names, keys come up again; a name found is deleted about half of the time
            // and otherwise left as it is.
            const std::string k = name(rng() % 4000);
            Record* key = Key(k);
            Record* found = FindExact(*f, *key);
            FreeRecord(key);
            if (found != nullptr) {
                if (rng() % 2) {
                    DeleteRecord(*f, found);
                    present.erase(k);
                }
            } else {
                InsertRecord(*f, Rec(k, 20 + rng() % 300));
                present[k] = true;
            }
        }
        ASSERT_NO_FATAL_FAILURE(CommitInPlace(*f));
        DiscardAll(*f);
        ASSERT_TRUE(RegionsOrdered(f->header)) << round;
        for (int i = 2; i <= kMaxPageUnits; ++i)
            ASSERT_LT(f->header.regionStart[i] - f->header.regionEnd[i - 1],
                      static_cast<uint32_t>(i))
                << "round " << round << " region " << i;
        ASSERT_EQ(CheckTree(*f), "") << round;
        for (const auto& [k, yes] : present) ASSERT_TRUE(Has(*f, k)) << round << " " << k;
        // Not an equality: the commits here do not truncate, so the file stays long when the page
        // area shrinks.
        ASSERT_GE(StoreFileLength(*f), EndOfPageArea(f->header));
    }
}

// ---- The rings ----

// Clean pages of about 4 KiB each: one record in a page of the given level,
// counted at the next use.
std::vector<int32_t> CleanPages(StoreFile& f, int count, int level) {
    std::vector<int32_t> numbers;
    for (int i = 0; i < count; ++i) {
        Page* p = NewPage(f, NewTemporaryPageNumber(f));
        p->level = static_cast<int8_t>(level);
        Record* r = Rec("page" + std::to_string(f.nextTemporaryPage), 4000);
        p->sizeEstimate += RecordEstimate(r->length, level);
        TreeInsert(p->tree, r, f.nil);
        numbers.push_back(p->number);
        // Without this call the record's bytes would not yet be in the clean totals, and nothing
        // would be trimmed for them.
        GetPage(f, p->number);
    }
    return numbers;
}

TEST(PageCache, CleanPagesBeyondTheBudgetGoLeavesFirstLeastRecentlyUsedFirst) {
    auto f = CreateStoreFile();
    // Dirty pages, which trimming must leave alone.
    std::vector<int32_t> dirty;
    for (int i = 0; i < 30; ++i) {
        Page* p = NewPage(*f, NewTemporaryPageNumber(*f));
        MarkDirty(*p);
        dirty.push_back(p->number);
    }
    // A page holds a little more than 4000 bytes: half again the budget's
    // worth of pages passes it.
    const int overflow = static_cast<int>(kCleanBudget / 4000 * 3 / 2);
    // The index pages are older than any of these leaves and yet must outlast them.
    const std::vector<int32_t> index = CleanPages(*f, 20, 1);
    const std::vector<int32_t> leaves = CleanPages(*f, overflow, 0);

    // The slack of 5000 allows for one page over the budget.
    EXPECT_LE(f->cleanLeafBytes + f->cleanIndexBytes, kCleanBudget + 5000);
    for (int32_t n : index) EXPECT_NE(FindCachedPage(*f, n), nullptr) << "index page " << n;
    // What stays of the leaves is their most recently used end.
    bool gone = true;
    int kept = 0;
    for (int32_t n : leaves) {
        const bool cached = FindCachedPage(*f, n) != nullptr;
        EXPECT_TRUE(gone || cached) << "leaf " << n << " left before an older one";
        gone = gone && !cached;
        kept += cached;
    }
    EXPECT_GT(kept, overflow / 3);
    EXPECT_LT(kept, overflow);

    // Index pages that alone pass the budget give way too, but the leaves
    // keep their share.
    const std::vector<int32_t> more = CleanPages(*f, overflow, 1);
    EXPECT_LE(f->cleanLeafBytes + f->cleanIndexBytes, kCleanBudget + 5000);
    // Index pages may push the leaves down to their share but not much further; the slack is again
    // one page.
    EXPECT_GE(f->cleanLeafBytes, kCleanLeafShare - 5000);
    EXPECT_LE(f->cleanLeafBytes, kCleanLeafShare);
    EXPECT_EQ(FindCachedPage(*f, index.front()), nullptr);
    EXPECT_NE(FindCachedPage(*f, more.back()), nullptr);

    for (int i = 0; i < 300; ++i) GetPage(*f, dirty[i % dirty.size()]);
    EXPECT_EQ(f->dirtyCount, 30u);
    for (int32_t n : dirty) EXPECT_NE(FindCachedPage(*f, n), nullptr);

    DiscardAll(*f);
    EXPECT_EQ(f->cleanCount + f->dirtyCount, 0u);
    EXPECT_EQ(f->cleanLeafBytes + f->cleanIndexBytes, 0u);
    for (Page* head : f->hash) EXPECT_EQ(head, nullptr);
}

TEST(PageCache, TheLookupGrowsWithTheCache) {
    // A long update holds many more pages than the first buckets: each stays found, and a
    // page destroyed or renumbered in between leaves no trace under its old number.
    auto f = CreateStoreFile();
    std::vector<int32_t> numbers;
    for (int i = 0; i < 5 * static_cast<int>(kHashBuckets); ++i) {
        const int32_t t = NewTemporaryPageNumber(*f);
        MarkDirty(*NewPage(*f, t));
        numbers.push_back(t);
        if (i % 1000 == 999) {
            // At i = 999 the page made at 998 becomes 100999 and the one made at 997 is destroyed.
            // The vector keeps both old numbers, which must no longer find anything. Temporary
            // numbers are negative, so the new ones cannot collide with them.
            RenumberPage(*FindCachedPage(*f, numbers[i - 1]), 100000 + i);
            DestroyPage(FindCachedPage(*f, numbers[i - 2]));
        }
    }
    EXPECT_GT(f->hash.size(), kHashBuckets);
    uint32_t found = 0;
    for (int32_t n : numbers) {
        if (Page* p = FindCachedPage(*f, n)) {
            EXPECT_EQ(p->number, n);
            ++found;
        }
    }
    // The dirty count still includes the renumbered pages but not the destroyed ones, so lookups
    // by old number find 20 fewer. That 20 is the count of whole thousands in 5 * kHashBuckets and
    // has to change with it.
    EXPECT_EQ(found, f->dirtyCount - 20);  // 20 renumbered
    for (int i = 999; i < static_cast<int>(numbers.size()); i += 1000)
        EXPECT_NE(FindCachedPage(*f, 100000 + i), nullptr);
    DiscardAll(*f);
    for (Page* head : f->hash) EXPECT_EQ(head, nullptr);
}

TEST(PageCache, LoggedPagesStayForTheHomePass) {
    auto f = CreateStoreFile();
    f->header.changeCounter = 1;
    f->header.rootPage = NewTemporaryPageNumber(*f);
    GetPage(*f, f->header.rootPage);
    WriteDirtyPages(*f, kPassPlace, nullptr);
    // Page 0 starts right after the file header, hence the home offset kHeaderSize expected below.
    ASSERT_EQ(f->header.rootPage, 0);

    struct ToLog : BlockWriter {
        bool WriteBlock(StoreFile&, uint8_t* block, uint32_t length, int pass) override {
            uint32_t home;
            std::memcpy(&home, block, 4);
            passes.push_back(pass);
            homes.push_back(home);
            // False in the log pass keeps the page dirty, so that the home pass gets its block
            // once more.
            return pass == kPassHome;
        }
        std::vector<int> passes;
        std::vector<uint32_t> homes;
    } w;
    WriteDirtyPages(*f, kPassLog, &w);
    EXPECT_EQ(f->dirtyCount, 1u);
    WriteDirtyPages(*f, kPassHome, &w);
    EXPECT_EQ(f->dirtyCount, 0u);
    EXPECT_EQ(w.passes, (std::vector<int>{kPassLog, kPassHome}));
    EXPECT_EQ(w.homes, (std::vector<uint32_t>{kHeaderSize, kHeaderSize}));
}

}  // namespace
}  // namespace qvl
