// The record tree: inserting 1,000,000 records of 100 bytes (a 12-byte key
// and 88 data bytes) in ascending and in random key order, then committing;
// 1,000,000 random exact finds on the committed file; a full walk with Next.
// The file is private (no lock protocol), so the figures are the tree, the
// page cache and the page codec. Figures are operations per second.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/record.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

constexpr uint32_t kKeyLength = 12;
constexpr uint32_t kDataLength = 88;

// Table 1, data kind, then the record number big-endian, as data records are keyed.
std::string KeyFor(uint32_t n) {
    std::string k(kKeyLength, '\0');
    k[3] = 1;
    k[4] = static_cast<char>(0xF3);
    for (int i = 0; i < 4; ++i) k[8 + i] = static_cast<char>(n >> (24 - 8 * i));
    return k;
}

Record* RecordFor(const std::string& key) {
    Record* r = NewRecord(kKeyLength, kDataLength);
    std::memcpy(r->Bytes(), key.data(), kKeyLength);
    std::memset(r->Data(), 'v', kDataLength);
    return r;
}

// Inserts every key and commits; seconds.
double InsertAll(const std::string& path, const std::vector<std::string>& keys) {
    auto file = CreatePrivate(path.c_str(), true);
    if (!file) return 0;
    bench::Stopwatch sw;
    for (const std::string& k : keys) InsertRecord(*file, RecordFor(k));
    Commit(*file);
    return sw.Seconds();
}

double FindAll(const std::string& path, const std::vector<std::string>& keys) {
    auto file = CreatePrivate(path.c_str(), false);
    if (!file) return 0;
    Record* probe = NewRecord(kKeyLength, 0);
    uint32_t found = 0;
    bench::Stopwatch sw;
    for (const std::string& k : keys) {
        std::memcpy(probe->Bytes(), k.data(), kKeyLength);
        found += FindExact(*file, *probe) != nullptr;
    }
    const double s = sw.Seconds();
    FreeRecord(probe);
    if (found != keys.size())
        std::fprintf(stderr, "bench_tree: %u of %zu found\n", found, keys.size());
    return s;
}

double WalkAll(const std::string& path, uint64_t* rows) {
    auto file = CreatePrivate(path.c_str(), false);
    if (!file) return 0;
    Record* empty = NewRecord(0, 0);
    uint64_t n = 0;
    bench::Stopwatch sw;
    for (Record* r = NextRecord(*file, *empty); r != nullptr; r = NextRecord(*file, *r)) ++n;
    const double s = sw.Seconds();
    FreeRecord(empty);
    *rows = n;
    return s;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace
}  // namespace qvl

QVL_BENCH(tree) {
    using namespace qvl;
    const uint32_t n = options.quick ? 50000 : 1000000;
    std::vector<std::string> ascending(n);
    for (uint32_t i = 0; i < n; ++i) ascending[i] = KeyFor(i);
    std::vector<std::string> shuffled = ascending;
    std::mt19937 rng(11);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    const std::string ours = options.workDir + "/bench_tree.qvl";
    const std::string theirs = options.workDir + "/bench_tree.sqlite";
    const bench::sqlite::Settings settings;
    const std::string base = "SQLite";
    const std::string count = std::to_string(n) + " records of 100 bytes";

    double q = InsertAll(ours, ascending);
    double s = bench::sqlite::InsertKeyValues(theirs, ascending, kDataLength, settings);
    report.Add({"tree insert ascending + commit", "records/s", Rate(n, q), Rate(n, s), base, true,
                1.0, count});

    q = InsertAll(ours, shuffled);
    s = bench::sqlite::InsertKeyValues(theirs, shuffled, kDataLength, settings);
    report.Add({"tree insert random + commit", "records/s", Rate(n, q), Rate(n, s), base, true, 1.0,
                count});

    q = FindAll(ours, shuffled);
    s = bench::sqlite::FindKeys(theirs, shuffled, settings);
    report.Add(
        {"tree find exact, random", "finds/s", Rate(n, q), Rate(n, s), base, true, 1.0, count});

    uint64_t ourRows = 0, theirRows = 0;
    q = WalkAll(ours, &ourRows);
    s = bench::sqlite::WalkAll(theirs, settings, &theirRows);
    report.Add({"tree walk with Next", "records/s", Rate(ourRows, q), Rate(theirRows, s), base,
                true, 1.0, std::to_string(ourRows) + " records walked"});

    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}
