// Builds through the driver's entry against SQLite in the same run, with SQLite's page cache
// held to our cache's memory:
//   builds_key: one key built over n records of 100 bytes that were appended without it (a
//     build of the key from its mark), against CREATE INDEX on the same column of a table
//     holding the same rows; with the memory each side grows by during it.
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
constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kBodySize = kRecordSize - 4;

bench::sqlite::Settings SameCache() {
    bench::sqlite::Settings s;
    s.cacheKiB = static_cast<int>((kCleanMax - 1) * kSplitEstimateMany / 1024);
    return s;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(builds_key) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 1000000;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    const std::string ours = options.workDir + "/bench_builds.qvl";
    const std::string theirs = options.workDir + "/bench_builds.sqlite";

    uint64_t theirGrowth = 0;
    const double base =
        bench::sqlite::IndexAfterInsert(theirs, order, kBodySize, SameCache(), &theirGrowth);

    std::error_code ec;
    std::filesystem::remove(ours, ec);
    auto d = orv::FileBuilder(ours.c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:A", TYPE_INT32)
                 .Text("T:BODY", kBodySize)
                 .Key("T:KA", 0, {1})
                 .Build();
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const uint32_t a = d->field("T:A")->offset, body = d->field("T:BODY")->offset;
    uint32_t failed = 0;
    orv::Call(*d, OP_LOGOUT);
    for (const uint32_t v : order) {
        uint8_t* r = d->record();
        const int32_t value = static_cast<int32_t>(v);
        std::memcpy(r + a, &value, 4);
        for (uint32_t j = 0; j < kBodySize; ++j)
            r[body + j] = static_cast<uint8_t>('a' + (v + j * 7) % 26);
        orv::Call(*d, OP_APPEND);
        failed += Orv_ERRORCODE() != 0;
    }
    orv::Call(*d, OP_COMMIT);
    const uint64_t start = bench::sqlite::StartMemoryWindow();
    bench::Stopwatch w;
    orv::Call(*d, OP_BUILD_KEY, {orv::Slot(d->key(0u))});
    const int32_t built = Orv_ERRORCODE();
    const double s = w.Seconds();
    const uint64_t growth = bench::sqlite::MemoryGrowthKiB(start);
    const int32_t entries = orv::Call(*d, OP_RECORDS_KEY, {orv::Slot(d->key(0u))});
    orv::Call(*d, OP_CLOSE);
    const bool right = failed == 0 && built == 0 && entries == static_cast<int32_t>(n);
    if (!right)
        std::fprintf(stderr, "bench builds: %u appends failed, build %d, %d entries\n", failed,
                     built, entries);
    const std::string note = std::to_string(n) + " records of 100 bytes, a unique INT32 key";
    report.Add({"build one key", "records/s", right ? Rate(n, s) : 0, Rate(n, base),
                "SQLite, CREATE INDEX", true, 1.0, note});
    report.Add({"memory grown during the build", "KiB", static_cast<double>(growth),
                static_cast<double>(theirGrowth), "SQLite, CREATE INDEX", false, 1.0,
                "peak resident size above the start; the same cache size on both sides"});
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
