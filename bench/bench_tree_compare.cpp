// The record tree of a shared data file against a SQLite WITHOUT ROWID table of key -> value,
// with the same data, in the same run, on the same disk:
//   - 1,000,000 inserts of 100-byte records (a 9-byte data-record key and 91 bytes of value),
//     ascending and then random, as one update followed by one commit (SQLite: one
//     transaction of prepared inserts);
//   - 1,000,000 random exact finds on the file of the random inserts, far larger than either
//     page cache (SQLite: prepared selects inside one read transaction), with the growth of
//     resident memory during the finds;
//   - a full ordered walk with Next.
// Neither side waits for the device: SQLite runs with synchronous=OFF and our flushes return
// at once (bench::FlushPlatform). Both sides hold the same memory:
//   - during the inserts our changed pages stay in memory until the commit, so SQLite's page
//     cache is given what our heap grew by in the same round, and the heap growth of both
//     sides is reported;
//   - during the finds our clean pages are held to the cache's memory budget (kCleanBudget),
//     and SQLite gets that many KiB of cache.
// Every comparison runs in bench::kRounds rounds, the two sides taking turns. Both store the
// same 91-byte value in every row.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

constexpr uint32_t kKeyLength = 9;  // table number, record kind, record number
constexpr uint32_t kRecordLength = 100;
constexpr uint32_t kValueLength = kRecordLength - kKeyLength;
constexpr uint32_t kSharedReadWriteCreate = 0x142;  // read/write, deny none, create
constexpr int kCacheKiB = static_cast<int>(kCleanBudget / 1024);

// The value bytes the SQLite side stores for every row.
void MakeValue(uint8_t* value) {
    for (uint32_t i = 0; i < kValueLength; ++i)
        value[i] = static_cast<uint8_t>('a' + (1 + i * 7) % 26);
}

struct FileCloser {
    void operator()(StoreFile* f) const {
        Release(*f);
        delete f;
    }
};
using SharedFile = std::unique_ptr<StoreFile, FileCloser>;

SharedFile OpenShared(const std::string& path, bool fresh) {
    if (fresh) std::remove(path.c_str());
    std::unique_ptr<StoreFile> f = CreateStoreFile();
    if (OpenStoreFile(*f, path.c_str(), kSharedReadWriteCreate, nullptr) != 0) {
        std::fprintf(stderr, "bench tree_compare: cannot open %s\n", path.c_str());
        return nullptr;
    }
    return SharedFile(f.release());
}

// One update with every insert, then its commit; seconds (0 on failure). The peak growth of
// the heap in use during it goes to *heapKiB.
double InsertAll(const std::string& path, const std::vector<uint32_t>& order, uint64_t* heapKiB) {
    bench::sqlite::HeapPeak heap;
    SharedFile f = OpenShared(path, true);
    if (!f) return 0;
    uint8_t value[kValueLength];
    MakeValue(value);
    uint32_t i = 0;
    bench::Stopwatch sw;
    EnterWriterMode(*f);
    for (uint32_t n : order) {
        if (++i % 4096 == 0) heap.Sample();
        Record* r = NewRecord(kKeyLength, kValueLength);
        bench::MakeDataKey(n, r->Bytes());
        std::memcpy(r->Data(), value, kValueLength);
        InsertRecord(*f, r);
    }
    heap.Sample();
    const int error = LeaveWriterMode(*f);
    const double s = sw.Seconds();
    *heapKiB = heap.GrowthKiB();
    if (error != 0) std::fprintf(stderr, "bench tree_compare: commit failed with %d\n", error);
    return error == 0 ? s : 0;
}

// The finds inside one read operation (one presence lock), with memory measured from before
// the open.
bench::sqlite::Phase FindAll(const std::string& path, const std::vector<uint32_t>& order,
                             const bench::FlushPlatform& platform, uint64_t* reads,
                             double* ringPages) {
    bench::sqlite::Phase phase;
    const uint64_t memory = bench::sqlite::StartMemoryWindow();
    bench::sqlite::HeapPeak heap;
    {
        SharedFile f = OpenShared(path, false);
        if (!f) return phase;
        Record* probe = NewRecord(kKeyLength, 0);
        uint64_t bytes = 0;
        uint32_t i = 0;
        const uint64_t readsBefore = platform.reads();
        uint64_t ringSum = 0, ringSamples = 0;
        bench::Stopwatch sw;
        for (uint32_t n : order) {
            if (++i % 4096 == 0) {
                heap.Sample();
                ringSum += f->cleanCount;
                ++ringSamples;
            }
            bench::MakeDataKey(n, probe->Bytes());
            if (const Record* r = FindExact(*f, *probe)) {
                ++phase.rows;
                bytes += r->DataLength();
            }
        }
        phase.seconds = sw.Seconds();
        *reads = platform.reads() - readsBefore;
        *ringPages = ringSamples ? static_cast<double>(ringSum) / ringSamples : 0;
        bench::DoNotOptimize(&bytes);
        heap.Sample();
        FreeRecord(probe);
        phase.peakKiB = bench::sqlite::MemoryGrowthKiB(memory);
        phase.heapKiB = heap.GrowthKiB();
    }
    return phase;
}

double WalkAll(const std::string& path, uint64_t* rows) {
    SharedFile f = OpenShared(path, false);
    if (!f) return 0;
    Record* start = NewRecord(0, 0);
    uint64_t n = 0, bytes = 0;
    bench::Stopwatch sw;
    for (const Record* r = NextRecord(*f, *start); r != nullptr; r = NextRecord(*f, *r)) {
        ++n;
        bytes += r->DataLength();
    }
    const double s = sw.Seconds();
    bench::DoNotOptimize(&bytes);
    FreeRecord(start);
    *rows = n;
    return s;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

void CheckRows(const char* what, uint64_t got, uint64_t want) {
    if (got != want)
        std::fprintf(stderr, "bench tree_compare: %s: %llu of %llu records\n", what,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
}

}  // namespace

QVL_BENCH(tree_compare) {
    const uint32_t n = options.quick ? 50000 : 1000000;
    std::vector<uint32_t> ascending(n);
    for (uint32_t i = 0; i < n; ++i) ascending[i] = i + 1;
    std::vector<uint32_t> random = ascending;
    std::shuffle(random.begin(), random.end(), std::mt19937(11));
    std::vector<uint32_t> lookups = ascending;
    std::shuffle(lookups.begin(), lookups.end(), std::mt19937(23));

    const std::string ours = options.workDir + "/bench_tree_compare.qvl";
    const std::string theirs = options.workDir + "/bench_tree_compare.sqlite";
    bench::sqlite::Settings settings;
    settings.pragmas = "journal_mode=DELETE; synchronous=OFF";
    settings.cacheKiB = kCacheKiB;
    const std::string base = "SQLite";
    const std::string count = std::to_string(n) + " records of 100 bytes, one commit";
    const auto keys = [&](const std::vector<uint32_t>& order) {
        return bench::sqlite::KeyOrder{&order, &bench::MakeDataKey, kKeyLength};
    };

    bench::FlushPlatform noFlush(true);
    platform::ScopedInstall install(noFlush);

    // Inserts at equal memory: SQLite's cache is what our heap grew by in the same round.
    const auto inserts = [&](const char* name, const std::vector<uint32_t>& order) {
        bench::Rounds rate, memory;
        for (uint32_t r = 0; r < bench::kRounds; ++r) {
            uint64_t ourHeap = 0, theirHeap = 0;
            const double q = InsertAll(ours, order, &ourHeap);
            bench::sqlite::Settings same = settings;
            same.cacheKiB = static_cast<int>(std::max<uint64_t>(ourHeap, 100));
            const double s =
                bench::sqlite::InsertKeyValues(theirs, keys(order), kValueLength, same, &theirHeap);
            rate.Add(Rate(n, q), Rate(n, s));
            memory.Add(static_cast<double>(ourHeap), static_cast<double>(theirHeap));
        }
        report.Add(bench::Summarise(
            {std::string("tree compare: insert ") + name + " + commit", "records/s", 0, 0,
             base + ", same memory", true, &order == &random ? 1.3 : 1.0,
             count + "; SQLite's cache sized to our heap growth"},
            rate));
        report.Add(bench::Summarise(
            {std::string("tree compare: heap growth during the ") + name + " inserts", "KiB", 0, 0,
             base, false, 1.0, "peak growth of the heap in use, sampled, both sides"},
            memory));
    };
    inserts("ascending", ascending);
    inserts("random", random);

    // The last round of the random inserts left both files; the finds and the walk use them.
    const uint64_t ourSize = bench::sqlite::FileSize(ours);
    const uint64_t theirSize = bench::sqlite::FileSize(theirs);
    report.Add({"tree compare: file size after random inserts", "KiB", ourSize / 1024.0,
                theirSize / 1024.0, base, false, 0.0, "no goal; the finds run on these files"});

    bench::Rounds findRate, findMemory, walkRate;
    uint64_t reads = 0, ourRows = 0, theirRows = 0;
    double ringPages = 0;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        const bench::sqlite::Phase ourFind = FindAll(ours, lookups, noFlush, &reads, &ringPages);
        const bench::sqlite::Phase theirFind =
            bench::sqlite::FindKeys(theirs, keys(lookups), settings);
        CheckRows("our finds", ourFind.rows, n);
        if (bench::sqlite::Available()) CheckRows("SQLite finds", theirFind.rows, n);
        findRate.Add(Rate(n, ourFind.seconds), Rate(n, theirFind.seconds));
        findMemory.Add(static_cast<double>(ourFind.heapKiB),
                       static_cast<double>(theirFind.heapKiB));
        const double q = WalkAll(ours, &ourRows);
        const double s = bench::sqlite::WalkAll(theirs, settings, &theirRows);
        CheckRows("our walk", ourRows, n);
        walkRate.Add(Rate(ourRows, q), Rate(theirRows, s));
    }
    char ring[32];
    std::snprintf(ring, sizeof ring, "%.1f", ringPages);
    report.Add(bench::Summarise(
        {"tree compare: find exact, random", "finds/s", 0, 0, base, true, 1.3,
         std::to_string(n) + " finds; page caches of about " + std::to_string(kCacheKiB) +
             " KiB on both sides; ours read " + std::to_string(reads) +
             " blocks in the last round and held " + ring + " clean pages on average"},
        findRate));
    report.Add(
        bench::Summarise({"tree compare: heap growth during the finds", "KiB", 0, 0, base, false,
                          0.5, "peak growth of the heap in use, sampled; goal: within 2x"},
                         findMemory));
    report.Add(bench::Summarise({"tree compare: walk with Next", "records/s", 0, 0, base, true, 1.0,
                                 std::to_string(ourRows) + " records walked"},
                                walkRate));

    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
