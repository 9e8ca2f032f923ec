#include "engine/external_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/fault_platform.h"
#include "platform/platform.h"

namespace qvl {
namespace {

using Item = std::vector<uint8_t>;

// The sort holds its file with deny all, so an open of it fails for sharing while it exists.
bool FileExists(const std::string& path) {
    std::unique_ptr<platform::File> f;
    return platform::Os().Open(path.c_str(), platform::kModeRead | platform::kModeDenyNone,
                               platform::OpenDisposition::kOpenExisting,
                               &f) != platform::kErrFileNotFound;
}

std::vector<Item> Drain(ExternalSort& sort, uint32_t size) {
    std::vector<Item> out;
    while (const uint8_t* p = sort.Next()) out.emplace_back(p, p + size);
    return out;
}

// A small alphabet makes equal prefixes (and equal items) common; 256 spreads the bytes.
std::vector<Item> RandomItems(std::mt19937& rng, size_t n, uint32_t size, uint32_t alphabet = 4) {
    std::vector<Item> items(n, Item(size));
    for (Item& item : items)
        for (uint8_t& b : item) b = uint8_t(rng() % alphabet);
    return items;
}

TEST(ExternalSortTest, SmallSortStaysInMemory) {
    ExternalSort sort(8);
    std::vector<Item> items;
    for (uint8_t i = 0; i < 10; ++i) items.push_back({uint8_t(9 - i), 1, 2, 3, 4, 5, 6, 7});
    for (const Item& item : items) sort.Add(item.data());
    EXPECT_EQ(ExternalSort::kReady, sort.FinishInput());
    EXPECT_FALSE(sort.HasFile());
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, Drain(sort, 8));
    EXPECT_EQ(nullptr, sort.Next());
    EXPECT_FALSE(sort.Failed());
}

TEST(ExternalSortTest, EqualKeysComeOutByRecordNumber) {
    // Value "AB", then a big-endian record number.
    const Item second = {'A', 'B', 0, 0, 1, 0};
    const Item first = {'A', 'B', 0, 0, 0, 255};
    ExternalSort sort(6);
    sort.Add(second.data());
    sort.Add(first.data());
    sort.FinishInput();
    EXPECT_EQ((std::vector<Item>{first, second}), Drain(sort, 6));
}

TEST(ExternalSortTest, BigSortSpillsToAFileThatDestroyRemoves) {
    std::mt19937 rng(7);
    auto items = RandomItems(rng, 1100000 / 12, 12);
    std::string path;
    {
        ExternalSort sort(12);
        for (const Item& item : items) sort.Add(item.data());
        EXPECT_EQ(ExternalSort::kReady, sort.FinishInput());
        ASSERT_TRUE(sort.HasFile());
        EXPECT_EQ(2u, sort.Runs());
        path = sort.FileName();
        EXPECT_TRUE(FileExists(path));
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, Drain(sort, 12));
        EXPECT_FALSE(sort.Failed());
    }
    EXPECT_FALSE(FileExists(path));
}

// Against std::sort: no items, one, exactly one run, a run and one item, many runs (in memory
// and in a file), with a small run size so that the cases stay quick.
TEST(ExternalSortTest, AgreesWithStdSort) {
    struct Case {
        size_t items;
        uint32_t size;
        uint32_t runBytes;
        uint32_t alphabet = 4;
    };
    const Case cases[] = {
        {0, 8, 1000},
        {1, 8, 1000},
        {125, 8, 1000},
        {126, 8, 1000},
        {500, 3, 100},
        {3000, 9, 1000},
        {5000, 20, 4096},
        {20000, 7, 20000},
        {700, 1, 64},
        {40000, 16, 1000000},
        {30000, 8, 100000, 256},
        {6000, 24, 50000, 256},
        {3000, 30, 20000, 256},
    };
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.items << " items of " << c.size);
        auto items = RandomItems(rng, c.items, c.size, c.alphabet);
        ExternalSort sort(c.size, c.runBytes);
        for (const Item& item : items) sort.Add(item.data());
        ASSERT_EQ(ExternalSort::kReady, sort.FinishInput());
        std::sort(items.begin(), items.end());
        EXPECT_EQ(items, Drain(sort, c.size));
        EXPECT_FALSE(sort.Failed());
    }
}

// Failures of the temporary file: a write error shows in FinishInput, a read error stops Next
// with Failed() set, a file that cannot be made fails like a write.
class TempFileFaults : public platform::FaultPlatform {
  public:
    bool refuseCreate = false;
    platform::OsError CreateTempFile(const char* dir, std::unique_ptr<platform::File>* out,
                                     std::string* path) override {
        if (refuseCreate) return platform::kErrDiskFull;
        return FaultPlatform::CreateTempFile(dir, out, path);
    }
};

TEST(ExternalSortTest, SpillErrorsAreReported) {
    std::mt19937 rng(3);
    const auto items = RandomItems(rng, 5000, 10);
    for (int what = 0; what < 3; ++what) {
        SCOPED_TRACE(what);
        TempFileFaults faults;
        platform::ScopedInstall use(faults);
        if (what == 0) faults.FailWrite(2, platform::kErrDiskFull, ".tmp");
        if (what == 1) {
            platform::FaultRule rule;
            rule.op = platform::FaultOp::kRead;
            rule.nth = 5;  // after the four reads that start the merge of two runs
            rule.error = platform::kErrReadFault;
            rule.pathContains = ".tmp";
            faults.AddRule(rule);
        }
        faults.refuseCreate = what == 2;
        ExternalSort sort(10, 40000);
        for (const Item& item : items) sort.Add(item.data());
        const int finished = sort.FinishInput();
        if (what == 1) {
            EXPECT_EQ(ExternalSort::kReady, finished);
            EXPECT_LT(Drain(sort, 10).size(), items.size());
        } else {
            EXPECT_EQ(ExternalSort::kSpillFailed, finished);
            EXPECT_TRUE(Drain(sort, 10).empty());
        }
        EXPECT_TRUE(sort.Failed());
    }
}

}  // namespace
}  // namespace qvl
