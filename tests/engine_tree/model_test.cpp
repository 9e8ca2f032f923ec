// Random work on the record tree against std::map, in memory and on a file
// with commits, dropped caches and reopens between the batches.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "btree_fixture.h"
#include "engine/btree.h"
#include "engine/cursor.h"
#include "engine/tree_check.h"
#include "tree_test_util.h"

namespace qvl {
namespace {

enum class Backing { kMemory, kFile };

class TreeModelTest : public TreeFixture, public ::testing::WithParamInterface<Backing> {};

// A cursor cleared when it goes out of scope.
struct ScopedCursor {
    explicit ScopedCursor(StoreFile& f) { CursorInit(c, f); }
    ~ScopedCursor() { CursorClear(c); }
    ScopedCursor(const ScopedCursor&) = delete;
    ScopedCursor& operator=(const ScopedCursor&) = delete;
    Cursor c;
};

TEST_P(TreeModelTest, RandomWorkAgreesWithStdMap) {
    if (GetParam() == Backing::kFile) UseFile();
    const uint32_t seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (set QVL_SEED to repeat)");
    std::mt19937 rng(seed);
    std::map<std::string, uint32_t> model;  // key -> data length

    auto randomKey = [&] {
        // Short keys over a small alphabet (shared prefixes, collisions), now
        // and then a long one.
        std::string k = RandomKey(rng, 4);
        if (rng() % 50 == 0) k += std::string(rng() % 600, 'p');
        return k;
    };
    auto randomLength = [&]() -> uint32_t {
        // Mostly small records (the many-records split rule), some large
        // ones (the size rule).
        const uint32_t pick = rng() % 100;
        return pick < 70 ? rng() % 40 : pick < 97 ? rng() % 600 : 3000 + rng() % 5000;
    };
    auto before = [&](std::map<std::string, uint32_t>::iterator it) {
        return it == model.begin() ? std::string("-") : std::prev(it)->first;
    };

    // Cursors kept across a whole batch (and its commit and cache drop).
    std::vector<std::pair<Cursor*, std::string>> sticky;
    // Keys deleted during the batch: a cursor on one may have been cleared,
    // or have settled on none, so re-inserting the key does not bring it back.
    std::set<std::string> deleted;

    // Whole order and content, and every page's counts and estimates.
    auto verify = [&] {
        ASSERT_EQ(CheckTree(*file), "");
        std::vector<std::string> expect;
        for (auto& [k, v] : model) expect.push_back(k);
        ASSERT_EQ(Walk(), expect);
        for (auto& [k, v] : model) {
            Record* r = Find(k);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->DataLength(), v);
            for (uint32_t i = 0; i < v; ++i) {
                ASSERT_EQ(r->Data()[i], static_cast<uint8_t>(i + k.size())) << k;
            }
        }
    };

    for (int batch = 0; batch < 40; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        sticky.clear();
        deleted.clear();
        ClearCursors();
        for (int i = 0; i < 5 && !model.empty(); ++i) {
            // On existing records: a cursor whose key was missing stays on
            // none until its page changes, whatever is inserted meanwhile.
            auto it = model.lower_bound(randomKey());
            if (it == model.end()) --it;
            const std::string k = it->first;
            Cursor& c = NewCursor();
            SetAt(c, k);
            At(c);
            sticky.push_back({&c, k});
        }
        for (int step = 0; step < 1000; ++step) {
            const std::string key = randomKey();
            if (key.empty()) continue;  // the empty key is the file's own
            switch (rng() % 8) {
                case 0:
                case 1:
                case 2: {
                    if (model.count(key)) break;
                    const uint32_t len = randomLength();
                    model[key] = len;
                    Put(key, len);
                    break;
                }
                case 3: {
                    auto it = model.lower_bound(key);
                    if (it == model.end()) break;
                    Remove(it->first);
                    deleted.insert(it->first);
                    model.erase(it);
                    break;
                }
                case 4: {
                    // Delete at a cursor: it moves to the record before.
                    auto it = model.lower_bound(key);
                    if (it == model.end()) break;
                    ScopedCursor sc(*file);
                    SetAt(sc.c, it->first);
                    ASSERT_EQ(At(sc.c), it->first);
                    CursorDelete(sc.c);
                    const std::string prev = before(it);
                    deleted.insert(it->first);
                    model.erase(it);
                    ASSERT_EQ(At(sc.c), prev);
                    break;
                }
                case 5: {
                    auto it = model.find(key);
                    Record* r = Find(key);
                    ASSERT_EQ(r != nullptr, it != model.end()) << "find";
                    if (r != nullptr) {
                        ASSERT_EQ(r->DataLength(), it->second);
                    }
                    ASSERT_EQ(PrevOf(key), before(model.lower_bound(key)));
                    auto ub = model.upper_bound(key);
                    ASSERT_EQ(NextOf(key), ub == model.end() ? "-" : ub->first);
                    break;
                }
                case 6: {
                    // Insert at a cursor just after an existing record, the
                    // way ordered loads append.
                    auto it = model.lower_bound(key);
                    if (it == model.end()) break;
                    const std::string next = it->first + std::string(1, '\0');
                    if (model.count(next)) break;
                    ScopedCursor sc(*file);
                    SetAt(sc.c, it->first);
                    ASSERT_EQ(At(sc.c), it->first);
                    const uint32_t len = randomLength();
                    CursorInsert(sc.c, MakeRecord(next, len));
                    model[next] = len;
                    ASSERT_EQ(At(sc.c), next);
                    break;
                }
                default: {
                    // A short walk: Next from the record, then a cursor on it.
                    ScopedCursor sc(*file);
                    auto it = model.lower_bound(key);
                    if (it == model.end()) break;
                    Record* r = Find(it->first);
                    ASSERT_NE(r, nullptr);
                    for (int i = 0; i < 5; ++i) {
                        ++it;
                        r = NextRecord(*file, *r);
                        ASSERT_EQ(r != nullptr, it != model.end());
                        if (r == nullptr) break;
                        ASSERT_EQ(KeyOf(*r), it->first);
                        CursorSet(sc.c, CopyKey(*r), false);
                        r = CursorCurrent(sc.c);
                        ASSERT_NE(r, nullptr);
                        ASSERT_EQ(KeyOf(*r), it->first);
                    }
                    break;
                }
            }
        }

        ASSERT_NO_FATAL_FAILURE(verify());
        if (GetParam() == Backing::kFile) {
            CommitNow();
            switch (rng() % 3) {
                case 0:
                    break;
                case 1:
                    DropCache();  // the sticky cursors lose their pages
                    break;
                default:
                    Reopen();
                    sticky.clear();
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(verify());  // clean pages: the cache trims as it reads
        }
        // Cursors come back to their record (or none once it is gone).
        for (auto& [c, k] : sticky) {
            if (deleted.count(k)) continue;
            ASSERT_EQ(At(*c), model.count(k) ? k : "-") << "sticky cursor";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backings, TreeModelTest,
                         ::testing::Values(Backing::kMemory, Backing::kFile),
                         [](const ::testing::TestParamInfo<Backing>& i) {
                             return i.param == Backing::kMemory ? "Memory" : "File";
                         });

}  // namespace
}  // namespace qvl
