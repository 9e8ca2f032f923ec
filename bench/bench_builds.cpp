// Builds through the driver's entry against SQLite in the same run, with SQLite's page cache
// held to our cache's memory:
//   builds_key: one key built over n records of 100 bytes that were appended without it (a
//     build of the key from its mark), against CREATE INDEX on the same column of a table
//     holding the same rows; with the memory each side grows by during it and the file sizes
//     after it;
//   builds_three: a full build of three keys (unique INT32, INT32 with duplicates, text of 20)
//     over records appended without them, against three CREATE INDEX;
//   builds_pack: pack of a table of which every second record was deleted, against VACUUM,
//     with the file sizes after both.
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

// Each benchmark repeats one cycle for bench::kRounds rounds: SQLite does its half first, then the
// driver creates a new file, fills it inside one transaction and is timed on a single operation.
// Setup, checks and file size readings stay outside the stopwatch. The driver reports through
// Orv_ERRORCODE(), so the code is read straight after the call it belongs to and failures are
// counted. One failed round clears the flag `right`, and the results are then reported from empty
// rounds, so a fast but wrong build never yields a figure.
constexpr int32_t kReadWriteDenyNone = 0x42;
constexpr uint32_t kRecordSize = 100;
// The INT32 takes the other 4 bytes, which leaves 96 for the text.
constexpr uint32_t kBodySize = kRecordSize - 4;

bench::sqlite::Settings SameCache() {
    bench::sqlite::Settings s;
    // The budget is divided by 1024 because the setting is in KiB.
    s.cacheKiB = static_cast<int>(kCleanBudget / 1024);
    return s;
}

// A time of zero or less gives a rate of 0 and not a division by zero.
double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

// Writes letters that depend only on v and the position: v = 0 gives a, h, o, v, c and so on.
// Since the sum is taken modulo 26, v and v + 26 give the same text, so a column filled this way
// holds at most 26 different values.
void Fill(uint8_t* to, uint32_t n, uint32_t v) {
    for (uint32_t j = 0; j < n; ++j) to[j] = static_cast<uint8_t>('a' + (v + j * 7) % 26);
}

// The two strings are pushed before the call that takes them, and that order must stay. The return
// value is the error code left by the call, 0 meaning that the property was accepted.
int32_t SetFullBuild(orv::Declaration& d) {
    Orv_PushCString("29232");
    Orv_PushCString("1");
    orv::Call(d, OP_SET_PROPERTY, {0});
    return Orv_ERRORCODE();
}

}  // namespace

QVL_BENCH(builds_key) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 1000000;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // The fixed seed gives both sides and all rounds the same shuffled order. It is a permutation
    // of 0 to n - 1, so no key value occurs twice.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    const std::string ours = options.workDir + "/bench_builds.qvl";
    const std::string theirs = options.workDir + "/bench_builds.sqlite";
    bench::Rounds rates, memory, sizes;
    bool right = true;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        uint64_t theirGrowth = 0;
        const double base =
            bench::sqlite::IndexAfterInsert(theirs, order, kBodySize, SameCache(), &theirGrowth);
        const uint64_t theirBytes = bench::sqlite::FileSize(theirs);

        std::error_code ec;
        // The error_code overload keeps a file that does not exist yet, as in a first round, from
        // throwing.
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
        // The appends up to OP_COMMIT form one transaction, so the fill does not commit record by
        // record.
        orv::Call(*d, OP_LOGOUT);
        for (const uint32_t v : order) {
            uint8_t* r = d->record();
            const int32_t value = static_cast<int32_t>(v);
            std::memcpy(r + a, &value, 4);
            // The same letter pattern as Fill, written out in place.
            for (uint32_t j = 0; j < kBodySize; ++j)
                r[body + j] = static_cast<uint8_t>('a' + (v + j * 7) % 26);
            orv::Call(*d, OP_APPEND);
            failed += Orv_ERRORCODE() != 0;
        }
        orv::Call(*d, OP_COMMIT);
        // The memory window opens before the stopwatch starts and is read after it has been, so
        // measuring memory adds nothing to the timed build.
        const uint64_t start = bench::sqlite::StartMemoryWindow();
        bench::Stopwatch w;
        orv::Call(*d, OP_BUILD_KEY, {orv::Slot(d->key(0u))});
        // Must be read before OP_RECORDS_KEY below, so that it tells of the build and not of the
        // count.
        const int32_t built = Orv_ERRORCODE();
        const double s = w.Seconds();
        const uint64_t growth = bench::sqlite::MemoryGrowthKiB(start);
        // The number of entries shows whether the build took in all n appended records; an error
        // code of 0 alone would not show that.
        const int32_t entries = orv::Call(*d, OP_RECORDS_KEY, {orv::Slot(d->key(0u))});
        orv::Call(*d, OP_CLOSE);
        const uint64_t ourBytes = bench::sqlite::FileSize(ours);
        if (failed != 0 || built != 0 || entries != static_cast<int32_t>(n)) {
            std::fprintf(stderr, "bench builds: %u appends failed, build %d, %d entries\n", failed,
                         built, entries);
            right = false;
        }
        rates.Add(Rate(n, s), Rate(n, base));
        // The growth of a side below one page still counts as one, so that a ratio exists.
        memory.Add(std::max<double>(double(growth), 4), std::max<double>(double(theirGrowth), 4));
        sizes.Add(ourBytes / 1024.0, theirBytes / 1024.0);
    }
    const std::string note = std::to_string(n) + " records of 100 bytes, a unique INT32 key";
    // The two zeros stand where other benchmarks pass their two measured values; here the figures
    // come from the rounds. The flag after the baseline's name is true where more is better, as
    // for rates, and false for memory and file size.
    report.Add(bench::Summarise(
        {"build one key", "records/s", 0, 0, "SQLite, CREATE INDEX", true, 1.0, note},
        right ? rates : bench::Rounds{}));
    report.Add(bench::Summarise(
        {"memory grown during the build", "KiB", 0, 0, "SQLite, CREATE INDEX", false, 1.0,
         "peak resident size above the start; the same cache size on both sides"},
        right ? memory : bench::Rounds{}));
    report.Add(bench::Summarise(
        {"file size after the build", "KiB", 0, 0, "SQLite after CREATE INDEX", false, 1.0, note},
        right ? sizes : bench::Rounds{}));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(builds_three) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 200000;
    // kRest is 100 - 8 - 20 = 72, so two INT32 fields and both texts again make 100 bytes.
    constexpr uint32_t kText = 20, kRest = kRecordSize - 8 - kText;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(6));
    const std::string ours = options.workDir + "/bench_three.qvl";
    const std::string theirs = options.workDir + "/bench_three.sqlite";
    bench::Rounds rounds;
    bool right = true;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        // The 92 bytes passed here equal the two text fields together, 20 + 72.
        const double base =
            bench::sqlite::ThreeIndexesAfterInsert(theirs, order, kRecordSize - 8, SameCache());
        std::error_code ec;
        std::filesystem::remove(ours, ec);
        auto d = orv::FileBuilder(ours.c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Field("T:A", TYPE_INT32)
                     .Field("T:B", TYPE_INT32)
                     .Text("T:C", kText)
                     .Text("T:REST", kRest)
                     .Key("T:KA", 0, {1})
                     .Key("T:KB", KEY_DUP, {2})
                     .Key("T:KC", KEY_DUP, {3})
                     .Build();
        orv::Call(*d, OP_CREATE);
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        const uint32_t a = d->field("T:A")->offset, b = d->field("T:B")->offset;
        const uint32_t c = d->field("T:C")->offset, rest = d->field("T:REST")->offset;
        uint32_t failed = 0;
        orv::Call(*d, OP_LOGOUT);
        for (const uint32_t v : order) {
            uint8_t* r = d->record();
            // With n = 200000, each of the 1000 values of T:B occurs in exactly 200 records, while
            // T:A stays unique as its key requires.
            const int32_t va = static_cast<int32_t>(v), vb = static_cast<int32_t>(v % 1000);
            std::memcpy(r + a, &va, 4);
            std::memcpy(r + b, &vb, 4);
            Fill(r + c, kText, v);
            // Starting 20 letters further on makes the two texts differ: for v = 0, T:C begins
            // with 'a' and T:REST with 'u'.
            Fill(r + rest, kRest, v + kText);
            orv::Call(*d, OP_APPEND);
            failed += Orv_ERRORCODE() != 0;
        }
        orv::Call(*d, OP_COMMIT);
        // Set before the stopwatch starts, and counted as a failure if refused, since the timing
        // would then not be of a full build.
        failed += SetFullBuild(*d) != 0;
        bench::Stopwatch w;
        orv::Call(*d, OP_BUILD_ALL);
        const int32_t built = Orv_ERRORCODE();
        const double s = w.Seconds();
        // Keys with duplicates must also hold one entry for each record, so all three counts are
        // compared with n.
        for (uint32_t k = 0; k < 3; ++k)
            failed +=
                orv::Call(*d, OP_RECORDS_KEY, {orv::Slot(d->key(k))}) != static_cast<int32_t>(n);
        orv::Call(*d, OP_CLOSE);
        if (failed != 0 || built != 0) {
            std::fprintf(stderr, "bench builds: three keys: build %d, %u failures\n", built,
                         failed);
            right = false;
        }
        // Counts records, not key entries: three keys over 200000 records still count as 200000.
        rounds.Add(Rate(n, s), Rate(n, base));
    }
    report.Add(bench::Summarise(
        {"full build of three keys", "records/s", 0, 0, "SQLite, CREATE INDEX x3", true, 1.0,
         std::to_string(n) + " records of 100 bytes: unique INT32, INT32 with duplicates, text 20"},
        right ? rounds : bench::Rounds{}));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(builds_pack) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 200000;
    const std::string ours = options.workDir + "/bench_pack.qvl";
    const std::string theirs = options.workDir + "/bench_pack.sqlite";
    bench::Rounds rounds, sizes;
    bool right = true;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        uint64_t theirBytes = 0;
        const double base =
            bench::sqlite::VacuumAfterDeletes(theirs, n, kRecordSize, SameCache(), &theirBytes);
        std::error_code ec;
        std::filesystem::remove(ours, ec);
        auto d = orv::FileBuilder(ours.c_str())
                     .Attributes(FILE_ATTR_CREATE)
                     .Text("P:BODY", kRecordSize)
                     .Build();
        orv::Call(*d, OP_CREATE);
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        const uint32_t body = d->field("P:BODY")->offset;
        uint32_t failed = 0;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < n; ++i) {
            Fill(d->record() + body, kRecordSize, i);
            orv::Call(*d, OP_ADD);
            failed += Orv_ERRORCODE() != 0;
        }
        orv::Call(*d, OP_COMMIT);
        // Starts a sequential pass from the beginning of the file, which the OP_NEXT calls below
        // follow.
        orv::Call(*d, OP_SET_FILE);
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < n; ++i) {
            orv::Call(*d, OP_NEXT);
            failed += Orv_ERRORCODE() != 0;
            // Deletes the record just read when i is odd, so the first stays, the second goes, and
            // so on. As n is even, exactly n / 2 remain.
            if (i % 2 == 1) {
                orv::Call(*d, OP_DELETE);
                failed += Orv_ERRORCODE() != 0;
            }
        }
        orv::Call(*d, OP_COMMIT);
        // The file is closed before OP_PACK and opened again only for the count, so neither the
        // open nor the close is in the timed part.
        orv::Call(*d, OP_CLOSE);
        bench::Stopwatch w;
        orv::Call(*d, OP_PACK);
        const int32_t packed = Orv_ERRORCODE();
        const double s = w.Seconds();
        const uint64_t ourBytes = bench::sqlite::FileSize(ours);
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        // Checks that pack kept the surviving records and no others in number: 100000 of 200000,
        // or 10000 in a quick run.
        failed += orv::Call(*d, OP_RECORDS) != static_cast<int32_t>(n / 2);
        orv::Call(*d, OP_CLOSE);
        if (failed != 0 || packed != 0) {
            std::fprintf(stderr, "bench builds: pack %d, %u failures\n", packed, failed);
            right = false;
        }
        // The rate is taken over the n records present before the deletes, on both sides, so the
        // ratio between them is not affected by that choice.
        rounds.Add(Rate(n, s), Rate(n, base));
        sizes.Add(ourBytes / 1024.0, theirBytes / 1024.0);
    }
    const std::string note =
        std::to_string(n) + " records of 100 bytes, every second one deleted before";
    report.Add(bench::Summarise({"pack", "records/s", 0, 0, "SQLite, VACUUM", true, 1.0, note},
                                right ? rounds : bench::Rounds{}));
    report.Add(bench::Summarise(
        {"file size after pack", "KiB", 0, 0, "SQLite after VACUUM", false, 1.0, note},
        right ? sizes : bench::Rounds{}));
    // Both files are removed only after the last round, as each round replaces them under the same
    // names.
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
