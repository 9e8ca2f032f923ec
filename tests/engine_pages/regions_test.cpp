// The region arithmetic against a model of the page area: every move must
// take an existing page to units no other page holds, and after every step
// the regions must be ordered and exactly filled with pages of their class.
#include "engine/regions.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/corruption.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

class ModelArea : public PageMover {
  public:
    explicit ModelArea(FileHeader& h) : h_(h) {}

    void MovePage(int32_t from, int32_t to) override {
        log.emplace_back(from, to);
        auto it = pages_.find(from);
        ASSERT_NE(it, pages_.end()) << "moved a page that is not there: " << from;
        const int id = it->second;
        pages_.erase(it);
        if (to >= 0) {
            const int k = cls_.at(id);
            for (const auto& [n, other] : pages_) {
                if (n < 0) continue;
                const int ok = cls_.at(other);
                ASSERT_TRUE(n + ok <= to || to + k <= n)
                    << "page " << id << " moved onto page " << other;
            }
        }
        pages_[to] = id;
    }
    int32_t NewTemporaryNumber() override { return --nextTemp_; }

    // A new page of class k, placed by the allocator.
    int Add(RegionAllocator& a, int k) {
        const int id = nextId_++;
        cls_[id] = k;
        const int32_t t = NewTemporaryNumber();
        pages_[t] = id;
        a.Relocate(t, k);
        return id;
    }
    void Resize(RegionAllocator& a, int id, int k) {
        cls_[id] = k;
        a.Relocate(NumberOf(id), k);
    }
    void Remove(RegionAllocator& a, int id) {
        const int32_t n = NumberOf(id);
        pages_.erase(n);
        cls_.erase(id);
        a.ReleaseSlot(n);
    }
    int32_t NumberOf(int id) const {
        for (const auto& [n, other] : pages_)
            if (other == id) return n;
        ADD_FAILURE() << "no page " << id;
        return 0;
    }
    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const auto& [id, k] : cls_) ids.push_back(id);
        return ids;
    }

    // Regions ordered, each exactly its pages, and each page in its class.
    void Check(const RegionAllocator& a) const {
        ASSERT_TRUE(RegionsOrdered(h_));
        size_t placed = 0;
        for (int k = 1; k <= kMaxPageUnits; ++k) {
            for (uint32_t n = h_.regionStart[k]; n < h_.regionEnd[k]; n += k) {
                auto it = pages_.find(static_cast<int32_t>(n));
                ASSERT_NE(it, pages_.end()) << "hole at " << n << " in region " << k;
                ASSERT_EQ(cls_.at(it->second), k) << "page of the wrong class at " << n;
                ASSERT_EQ(a.RegionOf(static_cast<int32_t>(n)), k);
                ++placed;
            }
        }
        size_t real = 0;
        for (const auto& [n, id] : pages_) real += n >= 0;
        ASSERT_EQ(placed, real) << "a page lies outside every region";
    }
    void CheckCompact() const {
        for (int i = 2; i <= kMaxPageUnits; ++i)
            ASSERT_LT(h_.regionStart[i] - h_.regionEnd[i - 1], static_cast<uint32_t>(i))
                << "gap below region " << i;
    }

    std::vector<std::pair<int32_t, int32_t>> log;  // every move, in order

  private:
    FileHeader& h_;
    std::map<int32_t, int> pages_;  // page number -> page id
    std::map<int, int> cls_;        // page id -> class
    int32_t nextTemp_ = 0;
    int nextId_ = 1;
};

// The site code a call raises, 0 when it raises nothing.
template <class F>
uint32_t Site(F&& fn) {
    try {
        fn();
    } catch (const CorruptionError& e) {
        return e.site;
    }
    return 0;
}

struct Fixture {
    FileHeader h = NewFileHeader();
    ModelArea area{h};
    RegionAllocator alloc{h, area};
};

TEST(Regions, ShrinkFromClassThreeToTwoRefillsTheSlot) {
    Fixture f;
    const int a = f.area.Add(f.alloc, 3);
    const int b = f.area.Add(f.alloc, 3);
    const int c = f.area.Add(f.alloc, 3);
    ASSERT_EQ(f.h.regionEnd[3] - f.h.regionStart[3], 9u);
    const int32_t slotOfA = f.area.NumberOf(a);
    const int32_t lastSlot = static_cast<int32_t>(f.h.regionEnd[3] - 3);
    ASSERT_NE(slotOfA, lastSlot) << "fixture: the page that shrinks must not be the last";
    (void)b;
    (void)c;

    f.area.log.clear();
    f.area.Resize(f.alloc, a, 2);
    f.area.Check(f.alloc);
    // a leaves for a temporary number, then region 3's last page fills its slot.
    ASSERT_GE(f.area.log.size(), 2u);
    EXPECT_LT(f.area.log[0].second, 0);
    EXPECT_EQ(f.area.log[1], std::make_pair(lastSlot, slotOfA));
    EXPECT_EQ(f.h.regionEnd[3] - f.h.regionStart[3], 6u);
    EXPECT_EQ(f.alloc.RegionOf(f.area.NumberOf(a)), 2);
}

TEST(Regions, FirstClassGrowsUpLargerOnesUseTheGapBelow) {
    Fixture f;
    f.area.Add(f.alloc, 1);
    f.area.Add(f.alloc, 1);
    EXPECT_EQ(f.h.regionStart[1], 0u);
    EXPECT_EQ(f.h.regionEnd[1], 2u);
    // Free space below region 5 is taken by lowering its start.
    for (int k = 5; k <= kMaxPageUnits; ++k) f.h.regionStart[k] = f.h.regionEnd[k] = 20;
    const int id = f.area.Add(f.alloc, 5);
    EXPECT_EQ(f.area.NumberOf(id), 15);
    EXPECT_EQ(f.h.regionStart[5], 15u);
    f.area.Check(f.alloc);
}

TEST(Regions, CompactLeavesNoGapOfAPageBelowARegion) {
    Fixture f;
    std::vector<int> ids;
    for (int k : {1, 2, 2, 4, 4, 4, 7, 9, 9, 59, 30, 30}) ids.push_back(f.area.Add(f.alloc, k));
    // Spread the regions out, then compact.
    for (int id : ids) f.area.Resize(f.alloc, id, 0);
    for (int id : ids) f.area.Resize(f.alloc, id, 1 + (id * 7) % 40);
    f.alloc.Compact();
    f.area.Check(f.alloc);
    f.area.CheckCompact();
}

TEST(Regions, RandomAllocateRelocateReleaseKeepsInvariants) {
    Fixture f;
    std::unique_ptr<StoreFile> file = CreateStoreFile();
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    // Small classes are common, large ones rare, as with real pages.
    auto cls = [&] { return pick(4) == 0 ? 1 + pick(59) : 1 + pick(6); };
    for (int step = 0; step < 5000; ++step) {
        std::vector<int> ids = f.area.Ids();
        const int op = pick(10);
        if (ids.empty() || op < 4) {
            f.area.Add(f.alloc, cls());
        } else if (op < 8) {
            f.area.Resize(f.alloc, ids[pick(static_cast<int>(ids.size()))], cls());
        } else if (op < 9) {
            f.area.Remove(f.alloc, ids[pick(static_cast<int>(ids.size()))]);
        } else {
            f.alloc.Compact();
            ASSERT_NO_FATAL_FAILURE(f.area.CheckCompact()) << "step " << step;
        }
        ASSERT_NO_FATAL_FAILURE(f.area.Check(f.alloc)) << "step " << step;
        if (HasFatalFailure()) return;
        // A file's region lookup (its last region first, then a binary search)
        // agrees with the allocator's scan for every unit, in regions, in the
        // gaps between them and past the last.
        if (step % 500 == 499) {
            file->header = f.h;
            const uint32_t last = f.h.regionEnd[kMaxPageUnits] + 3;
            for (uint32_t n = 0; n < last; ++n) {
                const int32_t number = static_cast<int32_t>(n);
                const uint32_t want = Site([&] { f.alloc.RegionOf(number); });
                const uint32_t got = Site([&] { RegionOfPage(*file, number); });
                ASSERT_EQ(got, want) << n;
                if (want == 0) {
                    ASSERT_EQ(RegionOfPage(*file, number), f.alloc.RegionOf(number)) << n;
                }
            }
        }
    }
}

TEST(Regions, Errors) {
    Fixture f;
    f.area.Add(f.alloc, 3);
    auto site = [](auto&& fn) -> uint32_t {
        try {
            fn();
        } catch (const CorruptionError& e) {
            return e.site;
        }
        return 0;
    };
    EXPECT_EQ(site([&] { f.alloc.RegionOf(3); }), 1735u);
    EXPECT_EQ(site([&] { f.alloc.RegionOf(-4); }), 0u);
    EXPECT_EQ(site([&] { f.alloc.MakeRoomUp(3, 4); }), 1781u);
}

}  // namespace
}  // namespace qvl
