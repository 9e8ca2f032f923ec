// Keys through the driver's entry against SQLite's indexes in the same run, with SQLite's page
// cache held to our cache's memory:
//   keys_adds: adds to a table with three keys (unique integer, integer with duplicates, text
//     with duplicates) inside one transaction, against inserts into a table with three indexes
//     inside one transaction;
//   keys_reads: random gets by the unique key against selects by the uniquely indexed column;
//     a walk of the whole table in the unique key's order (SET_KEY, NEXT) against a scan
//     through the index, with the memory each side grows by during it; every thousandth record
//     in key order (SKIP 999, NEXT) against selects that step 999 rows on through the index.
//     Each of the three runs in one transaction on both sides (LOGOUT/COMMIT; BEGIN/COMMIT or
//     the one statement of the scan).
// Both sides read every field of every record they reach.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/page_cache.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl {
namespace {

constexpr int32_t kReadWriteDenyNone = 0x42;
constexpr uint32_t kBodySize = 172;  // a 200-byte record with the three key fields

struct Fields {
    uint32_t a, b, c, body;
};

std::unique_ptr<orv::Declaration> Table(const std::string& path) {
    return orv::FileBuilder(path.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("T:A", TYPE_INT32)
        .Field("T:B", TYPE_INT32)
        .Text("T:C", 20)
        .Text("T:BODY", kBodySize)
        .Key("T:KA", 0, {1})
        .Key("T:KB", KEY_DUP, {2})
        .Key("T:KC", KEY_DUP, {3})
        .Build();
}

Fields Offsets(orv::Declaration& d) {
    return {d.field("T:A")->offset, d.field("T:B")->offset, d.field("T:C")->offset,
            d.field("T:BODY")->offset};
}

// The record of value v, written straight into the buffer as a compiled program does; the
// same values as the SQLite side's row.
void Fill(orv::Declaration& d, const Fields& f, uint32_t v) {
    uint8_t* r = d.record();
    const int32_t a = static_cast<int32_t>(v), b = static_cast<int32_t>(v % 100);
    std::memcpy(r + f.a, &a, 4);
    std::memcpy(r + f.b, &b, 4);
    char text[20];
    std::memset(text, 'a', sizeof text);
    uint32_t t = v % 1000;
    for (int i = 0; i < 6; ++i, t /= 26) text[5 - i] = static_cast<char>('a' + t % 26);
    std::memcpy(r + f.c, text, sizeof text);
    for (uint32_t j = 0; j < kBodySize; ++j)
        r[f.body + j] = static_cast<uint8_t>('a' + (3 + j * 7) % 26);
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

bench::sqlite::Settings SameCache() {
    bench::sqlite::Settings s;
    s.cacheKiB = static_cast<int>(kCleanBudget / 1024);
    return s;
}

struct Files {
    std::string ours, theirs;
    uint32_t n = 0;
    std::vector<uint32_t> order;
};

// Both tables with the same n records, added in a random order of their values.
Files Build(const bench::Options& options, bench::Report* report) {
    Files files;
    files.n = options.quick ? 5000 : 100000;
    files.ours = options.workDir + "/bench_keys.qvl";
    files.theirs = options.workDir + "/bench_keys.sqlite";
    files.order.resize(files.n);
    std::iota(files.order.begin(), files.order.end(), 0u);
    std::shuffle(files.order.begin(), files.order.end(), std::mt19937(11));
    const double base =
        bench::sqlite::InsertIndexed(files.theirs, files.order, kBodySize, SameCache());

    std::error_code ec;
    std::filesystem::remove(files.ours, ec);
    auto d = Table(files.ours);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const Fields f = Offsets(*d);
    uint32_t failed = 0;
    bench::Stopwatch w;
    orv::Call(*d, OP_LOGOUT);
    for (uint32_t v : files.order) {
        Fill(*d, f, v);
        orv::Call(*d, OP_ADD);
        failed += Orv_ERRORCODE() != 0;
    }
    orv::Call(*d, OP_COMMIT);
    const double s = w.Seconds();
    orv::Call(*d, OP_CLOSE);
    if (failed != 0) std::fprintf(stderr, "bench keys: %u adds failed\n", failed);
    if (report != nullptr)
        report->Add({"adds to a table with three keys in one transaction", "adds/s",
                     failed == 0 ? Rate(files.n, s) : 0, Rate(files.n, base),
                     "SQLite, three indexes", true, 1.0,
                     std::to_string(files.n) + " records of 200 bytes, LOGOUT/COMMIT"});
    return files;
}

}  // namespace

QVL_BENCH(keys_adds) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const Files files = Build(options, &report);
    std::remove(files.ours.c_str());
    std::remove(files.theirs.c_str());
}

QVL_BENCH(keys_reads) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const Files files = Build(options, nullptr);
    const bench::sqlite::Settings settings = SameCache();
    const std::string over = std::to_string(files.n) + " records";
    auto d = Table(files.ours);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const Fields f = Offsets(*d);
    KeyDecl* ka = d->key(0u);

    {  // random gets by the unique key
        std::vector<uint32_t> lookups(files.order);
        std::shuffle(lookups.begin(), lookups.end(), std::mt19937(5));
        const bench::sqlite::Phase base =
            bench::sqlite::GetIndexed(files.theirs, lookups, settings);
        uint32_t wrong = 0;
        bench::Stopwatch w;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t v : lookups) {
            const int32_t a = static_cast<int32_t>(v);
            std::memcpy(d->record() + f.a, &a, 4);
            orv::Call(*d, OP_GET_KEY, {orv::Slot(ka)});
            int32_t got = -1;
            std::memcpy(&got, d->record() + f.a, 4);
            wrong += Orv_ERRORCODE() != 0 || got != a;
        }
        orv::Call(*d, OP_COMMIT);
        const double s = w.Seconds();
        if (wrong != 0) std::fprintf(stderr, "bench keys: %u gets failed\n", wrong);
        report.Add({"random get by a unique key", "gets/s", wrong == 0 ? Rate(files.n, s) : 0,
                    Rate(base.rows, base.seconds), "SQLite select by index", true, 1.0,
                    std::to_string(lookups.size()) + " gets over " + over +
                        ", one transaction, same cache"});
    }
    {  // the whole table in key order
        const bench::sqlite::Phase base = bench::sqlite::WalkIndexed(files.theirs, settings);
        const uint64_t start = bench::sqlite::StartMemoryWindow();
        uint64_t rows = 0;
        int32_t last = -1;
        bool ordered = true;
        bench::Stopwatch w;
        // One transaction, as SQLite's scan is one statement.
        orv::Call(*d, OP_LOGOUT);
        orv::Call(*d, OP_SET_KEY, {orv::Slot(ka)});
        for (;;) {
            orv::Call(*d, OP_NEXT);
            if (Orv_ERRORCODE() != 0) break;
            int32_t a;
            std::memcpy(&a, d->record() + f.a, 4);
            ordered = ordered && a > last;
            last = a;
            ++rows;
        }
        orv::Call(*d, OP_COMMIT);
        const double s = w.Seconds();
        const uint64_t grown = bench::sqlite::MemoryGrowthKiB(start);
        if (!ordered || rows != files.n)
            std::fprintf(stderr, "bench keys: the walk read %llu records%s\n",
                         static_cast<unsigned long long>(rows), ordered ? "" : " out of order");
        report.Add({"walk in key order (NEXT)", "records/s", ordered ? Rate(rows, s) : 0,
                    Rate(base.rows, base.seconds), "SQLite scan by index", true, 1.0,
                    over + ", one transaction, same cache"});
        report.Add({"memory grown during the walk", "KiB", static_cast<double>(grown),
                    static_cast<double>(base.peakKiB), "SQLite", false, 0.5,
                    "peak resident growth; goal: at most twice SQLite's"});
    }
    {  // every thousandth record in key order
        const bench::sqlite::Phase base = bench::sqlite::SkipIndexed(files.theirs, 1000, settings);
        uint64_t rows = 0;
        bench::Stopwatch w;
        orv::Call(*d, OP_LOGOUT);  // SQLite's side runs in one transaction too
        orv::Call(*d, OP_SET_KEY, {orv::Slot(ka)});
        orv::Call(*d, OP_NEXT);
        while (Orv_ERRORCODE() == 0) {
            ++rows;
            orv::Call(*d, OP_SKIP, {999});
            orv::Call(*d, OP_NEXT);
        }
        orv::Call(*d, OP_COMMIT);
        const double s = w.Seconds();
        if (rows != base.rows)
            std::fprintf(stderr, "bench keys: skips read %llu records, SQLite %llu\n",
                         static_cast<unsigned long long>(rows),
                         static_cast<unsigned long long>(base.rows));
        report.Add({"skip by 1,000 in key order (SKIP 999, NEXT)", "records passed/s",
                    Rate(rows * 1000, s), Rate(base.rows * 1000, base.seconds),
                    "SQLite OFFSET 999 by index", true, 1.0,
                    over + ", one transaction, same cache"});
    }
    orv::Call(*d, OP_CLOSE);
    std::remove(files.ours.c_str());
    std::remove(files.theirs.c_str());
}

}  // namespace qvl
