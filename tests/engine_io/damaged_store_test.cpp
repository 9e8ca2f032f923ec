// Whole files with a damaged header: the open raises the corruption error
// with its site code instead of working on the damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/corruption.h"
#include "engine/file_header.h"
#include "engine/lock_protocol.h"
#include "engine/record.h"
#include "engine/regions.h"
#include "engine/store_file.h"
#include "engine/tree_check.h"
#include "platform/platform.h"

namespace qvl {
namespace {

using Bytes = std::vector<uint8_t>;

class DamagedStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = CurrentCorruptionContext();
        CurrentCorruptionContext().armed = true;
        path_ =
            (std::filesystem::temp_directory_path() /
             ("qvl_damaged_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".qvl"))
                .string();
    }
    void TearDown() override {
        CurrentCorruptionContext() = saved_;
        std::remove(path_.c_str());
    }

    static void Put(StoreFile& f, const std::string& key) {
        Record* r = NewRecord(static_cast<uint32_t>(key.size()), 30);
        std::memcpy(r->Bytes(), key.data(), key.size());
        // Bytes that do not compress, so that a page's block takes several units.
        for (uint32_t i = 0; i < 30; ++i) r->Data()[i] = static_cast<uint8_t>(key[3] * 31 + i * 7);
        InsertRecord(f, r);
    }
    static bool Has(StoreFile& f, const std::string& key) {
        Record* k = NewKeyRecord(reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()));
        const bool found = FindExact(f, *k) != nullptr;
        FreeRecord(k);
        return found;
    }

    // A committed file of 200 records over several pages ("a000".."a199").
    void MakeFile() {
        auto f = CreatePrivate(path_.c_str(), true);
        ASSERT_NE(f, nullptr);
        BeginUpdate(*f);
        for (int i = 0; i < 200; ++i) Put(*f, "a" + std::to_string(1000 + i).substr(1));
        ASSERT_EQ(Commit(*f), 0);
    }
    // Then a second commit ("b000".."b039") that stopped after its switch at
    // offset 0: its log is pending.
    void AddPendingCommit() {
        auto f = CreatePrivate(path_.c_str(), false);
        ASSERT_NE(f, nullptr);
        BeginUpdate(*f);
        for (int i = 0; i < 40; ++i) Put(*f, "b" + std::to_string(1000 + i).substr(1));
        ASSERT_EQ(CommitPhase(*f, kPhaseLog), 0);
        f->updateInProgress = false;  // as a crash leaves it: nothing more is written
    }

    Bytes Image() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void SetImage(const Bytes& b) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Changes the header stored at `at` in the image.
    void EditHeader(uint32_t at, const std::function<void(FileHeader&)>& edit) const {
        Bytes b = Image();
        FileHeader h;
        std::memcpy(&h, b.data() + at, sizeof h);
        edit(h);
        std::memcpy(b.data() + at, &h, sizeof h);
        SetImage(b);
    }
    FileHeader HeaderAt(uint32_t at) const {
        const Bytes b = Image();
        FileHeader h;
        std::memcpy(&h, b.data() + at, sizeof h);
        return h;
    }

    // Opens shared (as the driver does), or alone (which repairs a pending
    // log at once); the site code raised, or 0.
    uint32_t OpenSite(std::unique_ptr<StoreFile>* keep = nullptr, bool alone = false) const {
        auto f = CreateStoreFile();
        const uint32_t sharing = alone ? platform::kModeDenyAll : platform::kModeDenyNone;
        try {
            const int error =
                OpenStoreFile(*f, path_.c_str(), platform::kModeReadWrite | sharing, nullptr);
            EXPECT_EQ(error, 0);
        } catch (const CorruptionError& e) {
            return e.site;
        }
        if (keep != nullptr) *keep = std::move(f);
        return 0;
    }

    std::string path_;
    CorruptionContext saved_;
};

// The highest non-empty region of a header.
int TopRegion(const FileHeader& h) {
    int top = 0;
    for (int k = 1; k <= kMaxPageUnits; ++k)
        if (h.regionEnd[k] != h.regionStart[k]) top = k;
    return top;
}

// Moves the top region down onto the lowest non-empty one, keeping its size.
void OverlapTopRegion(FileHeader& h) {
    const int top = TopRegion(h);
    int low = 1;
    while (low < top && h.regionEnd[low] == h.regionStart[low]) ++low;
    ASSERT_LT(low, top) << "the file needs two non-empty regions";
    const uint32_t size = h.regionEnd[top] - h.regionStart[top];
    h.regionStart[top] = h.regionStart[low];
    h.regionEnd[top] = h.regionStart[low] + size;
}

TEST_F(DamagedStoreTest, RegionBoundsOutOfOrderRaise1736) {
    struct Case {
        const char* what;
        std::function<void(FileHeader&)> edit;
    };
    const Case cases[] = {
        {"regions above the top one reset to unit 0 (overlapping it)",
         [](FileHeader& h) {
             for (int k = TopRegion(h) + 1; k <= kMaxPageUnits; ++k)
                 h.regionStart[k] = h.regionEnd[k] = 0;
         }},
        {"top region moved onto a lower one", OverlapTopRegion},
        {"a region holding part of a page",
         [](FileHeader& h) {
             const int k = TopRegion(h);
             if (k > 1) h.regionEnd[k] -= 1;
             for (int j = k + 1; j <= kMaxPageUnits; ++j)
                 h.regionStart[j] = h.regionEnd[j] = h.regionEnd[k];
         }},
        {"the last region ends beyond the largest file",
         [](FileHeader& h) {
             h.regionStart[kMaxPageUnits] = kMaxRegionEnd + 1 - kMaxPageUnits;
             h.regionEnd[kMaxPageUnits] = kMaxRegionEnd + 1;
         }},
    };
    MakeFile();
    const Bytes good = Image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetImage(good);
        EditHeader(0, c.edit);
        EXPECT_FALSE(RegionsOrdered(HeaderAt(0)));
        EXPECT_EQ(OpenSite(), SiteCode(Site::kRegionsDisordered));
        try {
            CreatePrivate(path_.c_str(), false);
            ADD_FAILURE() << "private open took the header";
        } catch (const CorruptionError& e) {
            EXPECT_EQ(e.site, SiteCode(Site::kRegionsDisordered));
        }
    }
    // The undamaged file opens and holds its records.
    SetImage(good);
    std::unique_ptr<StoreFile> f;
    ASSERT_EQ(OpenSite(&f), 0u);
    EXPECT_TRUE(Has(*f, "a199"));
    EXPECT_EQ(CheckTree(*f), "");
    Release(*f);
}

TEST_F(DamagedStoreTest, PendingLogWithDisorderedHeaderRollsBack) {
    MakeFile();
    AddPendingCommit();
    const FileHeader disk = HeaderAt(0);
    // Copied out: the header is packed, and the check binds references.
    const uint32_t logStart = disk.logStart, logEnd = disk.logEnd;
    ASSERT_NE(logStart, logEnd);
    const Bytes pending = Image();

    {  // Undamaged, the pending commit rolls forward.
        std::unique_ptr<StoreFile> f;
        ASSERT_EQ(OpenSite(&f), 0u);
        EXPECT_TRUE(Has(*f, "b039"));
        Release(*f);
    }
    SetImage(pending);
    // The logged header (the log's last block) has two regions overlap.
    EditHeader(disk.logEnd - kHeaderSize, OverlapTopRegion);
    std::unique_ptr<StoreFile> f;
    ASSERT_EQ(OpenSite(&f), 0u);
    EXPECT_TRUE(Has(*f, "a000"));
    EXPECT_TRUE(Has(*f, "a199"));
    EXPECT_FALSE(Has(*f, "b000"));
    EXPECT_EQ(CheckTree(*f), "");
    Release(*f);
}

// A logged block whose home reaches into the log itself: copying it home
// would overwrite the log still being copied (its next block then read as a
// block of size 0, and the copy never ended). Such a log is broken.
TEST_F(DamagedStoreTest, LogBlockWithHomeInTheLogRollsBack) {
    MakeFile();
    AddPendingCommit();
    const FileHeader disk = HeaderAt(0);
    Bytes b = Image();
    // The first logged block of several units.
    uint32_t at = disk.logStart;
    uint16_t size = 0;
    for (;; at += (size + kUnitSize - 1) / kUnitSize * kUnitSize) {
        ASSERT_LT(at, disk.logEnd - kHeaderSize) << "no logged block spans several units";
        std::memcpy(&size, b.data() + at + 4, 2);
        if (size > kUnitSize) break;
    }
    const uint32_t home = at + kUnitSize;
    std::memcpy(b.data() + at, &home, 4);
    // The unit that would land where the next block starts reads as size 0.
    const uint32_t length = (size + kUnitSize - 1) / kUnitSize * kUnitSize;
    std::memset(b.data() + at + length - kUnitSize + 4, 0, 2);
    for (bool alone : {false, true}) {
        SCOPED_TRACE(alone ? "opened alone" : "opened shared");
        SetImage(b);
        std::unique_ptr<StoreFile> f;
        ASSERT_EQ(OpenSite(&f, alone), 0u);
        EXPECT_TRUE(Has(*f, "a199"));
        EXPECT_FALSE(Has(*f, "b000"));
        EXPECT_EQ(CheckTree(*f), "");
        Release(*f);
    }
}

// A page block whose stored size estimate is smaller than its records'
// (a damaged header word): the page's estimate comes from its records, so
// deleting records cannot run it below zero and the next commit writes the
// page as usual.
TEST_F(DamagedStoreTest, StoredSizeEstimateIsNotTrusted) {
    {
        auto f = CreatePrivate(path_.c_str(), true);
        ASSERT_NE(f, nullptr);
        BeginUpdate(*f);
        for (int i = 0; i < 20; ++i) Put(*f, "a" + std::to_string(1000 + i).substr(1));
        ASSERT_EQ(Commit(*f), 0);
    }
    const FileHeader h = HeaderAt(0);
    ASSERT_GE(h.rootPage, 0);
    Bytes b = Image();
    const uint16_t low = 13;  // a page without records
    std::memcpy(b.data() + PageOffset(h.rootPage) + 8, &low, 2);
    SetImage(b);

    std::unique_ptr<StoreFile> f;
    ASSERT_EQ(OpenSite(&f, true), 0u);
    EXPECT_EQ(CheckTree(*f), "");
    EnterWriterMode(*f);
    BeginUpdate(*f);
    for (int i = 0; i < 10; ++i) {
        const std::string key = "a" + std::to_string(1000 + i).substr(1);
        Record* k = NewKeyRecord(reinterpret_cast<const uint8_t*>(key.data()),
                                 static_cast<uint32_t>(key.size()));
        Record* found = FindExact(*f, *k);
        FreeRecord(k);
        ASSERT_NE(found, nullptr) << key;
        DeleteRecord(*f, found);
    }
    EXPECT_EQ(Commit(*f), 0);
    EXPECT_EQ(CheckTree(*f), "");
    EXPECT_FALSE(Has(*f, "a009"));
    EXPECT_TRUE(Has(*f, "a010"));
    Release(*f);
}

}  // namespace
}  // namespace qvl
