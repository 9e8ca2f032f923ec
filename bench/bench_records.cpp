// Data records through the driver's entry, as a program's file statements reach it, against
// SQLite's C API with prepared statements in the same run, on the same disk:
//   records_durable: adds of a 200-byte record, each committed by itself (our after-operation
//     commit, flushes and all; SQLite: journal_mode=DELETE, synchronous=FULL, autocommit);
//   records_bulk: the same adds inside one transaction (LOGOUT/COMMIT) and inside one batch
//     (BATCH_BEGIN/BATCH_END) against one SQLite transaction; the size of the files holding
//     the same records; random gets by record pointer, each its own operation against
//     autocommit selects by rowid, and all inside one transaction against one BEGIN/COMMIT
//     (with SQLite's default cache, and once more with SQLite held to our cache's memory).
// Our flushes are counted at the platform and given in the notes.
// The table has no keys, as SQLite's rowid table has no index: a record pointer is a rowid.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

constexpr uint32_t kRecordSize = 200;
constexpr int32_t kReadWriteDenyNone = 0x42;

void LinkDriver() {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
}

std::unique_ptr<orv::Declaration> Table(const std::string& path) {
    return orv::FileBuilder(path.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("R:ID", TYPE_INT32)
        .Text("R:DATA", kRecordSize - 4)
        .Build();
}

// Creates the table afresh and opens it shared.
std::unique_ptr<orv::Declaration> Fresh(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto d = Table(path);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    if (Orv_ERRORCODE() != 0)
        std::fprintf(stderr, "bench records: cannot create %s: error %d\n", path.c_str(),
                     Orv_ERRORCODE());
    return d;
}

// Fills the record buffer as a compiled program does: straight into the fields, whose
// offsets it knows (the name lookups of the declaration API would be our side's cost alone).
// The text is 196 letters, space-padded to nothing.
void Fill(orv::Declaration& d, uint32_t i) {
    static thread_local const orv::Declaration* known = nullptr;
    static thread_local uint32_t idAt = 0, dataAt = 0, dataSize = 0;
    if (known != &d) {
        idAt = d.field("R:ID")->offset;
        dataAt = d.field("R:DATA")->offset;
        dataSize = d.field("R:DATA")->elemSize;
        known = &d;
    }
    uint8_t* record = d.record();
    const int32_t id = static_cast<int32_t>(i);
    std::memcpy(record + idAt, &id, sizeof id);
    for (uint32_t j = 0; j < dataSize; ++j)
        record[dataAt + j] = static_cast<uint8_t>('a' + (i + j) % 26);
}

// Adds n records (R:ID 0 .. n-1) between the operations `before` and `after` (0: none);
// returns seconds, or -1 when an operation failed. With `pointers`, the record pointer of
// every add is kept (read after the clock stops: the records of a table that alone draws
// from its file's counter follow each other, which the gets then prove record by record).
double AddRecords(orv::Declaration& d, uint32_t n, int32_t before, int32_t after,
                  std::vector<int32_t>* pointers) {
    int32_t first = 0;
    bench::Stopwatch w;
    if (before != 0) orv::Call(d, before);
    for (uint32_t i = 0; i < n; ++i) {
        Fill(d, i);
        orv::Call(d, OP_ADD);
        if (Orv_ERRORCODE() != 0) {
            std::fprintf(stderr, "bench records: add %u failed: error %d\n", i, Orv_ERRORCODE());
            return -1;
        }
        if (i == 0) first = orv::Call(d, OP_POINTER);
    }
    if (after != 0) orv::Call(d, after);
    const double s = w.Seconds();
    if (Orv_ERRORCODE() != 0) return -1;
    if (pointers != nullptr) {
        pointers->resize(n);
        for (uint32_t i = 0; i < n; ++i) (*pointers)[i] = first + static_cast<int32_t>(i);
    }
    return s;
}

// Gets `count` random records by pointer, each checked against the R:ID its add stored;
// inside one LOGOUT/COMMIT when `transaction`. Seconds, or -1 when a get failed.
double GetRecords(orv::Declaration& d, const std::vector<int32_t>& pointers, uint32_t count,
                  bool transaction) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> pick(0, pointers.size() - 1);
    const uint32_t idAt = d.field("R:ID")->offset;
    uint32_t wrong = 0;
    bench::Stopwatch w;
    if (transaction) orv::Call(d, OP_LOGOUT);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t k = pick(rng);
        orv::Call(d, OP_GET_POINTER, {pointers[k]});
        int32_t id = -1;
        std::memcpy(&id, d.record() + idAt, sizeof id);
        wrong += Orv_ERRORCODE() != 0 || id != static_cast<int32_t>(k);
    }
    if (transaction) orv::Call(d, OP_COMMIT);
    const double s = w.Seconds();
    if (wrong != 0) std::fprintf(stderr, "bench records: %u of %u gets failed\n", wrong, count);
    return wrong == 0 ? s : -1;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(records_durable) {
    LinkDriver();
    // Every add waits for the device on both sides, so this is the slow comparison, and the
    // one most at the mercy of other work on the disk: the two sides take turns in rounds, so
    // that both meet the same conditions. No round starts once either side has spent
    // kMaxSeconds (a slow disk would otherwise take the better part of an hour); both sides
    // always make the same number of adds, which the note gives.
    constexpr double kMaxSeconds = 600;
    const uint32_t durable = options.quick ? 200 : 100000;
    const uint32_t rounds = options.quick ? 2 : 20;
    const uint32_t perRound = durable / rounds;
    const std::string ours = options.workDir + "/bench_records_durable.qvl";
    const std::string theirs = options.workDir + "/bench_records_durable.sqlite";
    const bench::sqlite::Settings full;  // journal_mode=DELETE, synchronous=FULL

    bench::FlushPlatform counting(false);
    platform::ScopedInstall install(counting);
    auto d = Fresh(ours);
    uint32_t unused = 0;
    bench::sqlite::InsertRecordsFor(theirs, 0, kRecordSize, 0, full, &unused);
    double s = 0, base = 0;
    uint32_t adds = 0;
    const uint64_t before = counting.flushes();
    for (uint32_t r = 0; r < rounds && s < kMaxSeconds && base < kMaxSeconds; ++r) {
        const double one = AddRecords(*d, perRound, 0, 0, nullptr);
        if (one < 0) {
            s = -1;
            break;
        }
        s += one;
        base += bench::sqlite::AppendRecords(theirs, adds, perRound, kRecordSize, full);
        adds += perRound;
    }
    const uint64_t flushes = counting.flushes() - before;
    orv::Call(*d, OP_CLOSE);
    report.Add({"add of a 200-byte record, committed by itself", "adds/s", Rate(adds, s),
                Rate(adds, base), "SQLite autocommit", true, 1.0,
                std::to_string(adds) + " adds on each side in turns of " +
                    std::to_string(perRound) + ", each committed to the device; ours " +
                    std::to_string(flushes) + " flushes"});
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(records_bulk) {
    LinkDriver();
    const uint32_t bulk = options.quick ? 5000 : 100000;
    const uint32_t gets = options.quick ? 5000 : 100000;
    const std::string ours = options.workDir + "/bench_records.qvl";
    const std::string theirs = options.workDir + "/bench_records.sqlite";
    const bench::sqlite::Settings full;  // journal_mode=DELETE, synchronous=FULL
    const std::string count = std::to_string(bulk) + " adds";

    const double sqliteBulk = bench::sqlite::InsertRecords(theirs, bulk, kRecordSize, true, full);
    // The flushes of our side tell how many commits a run made (a commit flushes a fixed
    // number of times).
    bench::FlushPlatform counting(false);
    const auto flushed = [&](uint64_t before) {
        return ", " + std::to_string(counting.flushes() - before) + " flushes";
    };
    std::vector<int32_t> pointers;
    {
        platform::ScopedInstall install(counting);
        {
            auto d = Fresh(ours);
            const uint64_t before = counting.flushes();
            const double s = AddRecords(*d, bulk, OP_BATCH_BEGIN, OP_BATCH_END, nullptr);
            const std::string note = count + ", BATCH_BEGIN/BATCH_END" + flushed(before);
            orv::Call(*d, OP_CLOSE);
            report.Add({"adds of 200-byte records in one batch", "adds/s", Rate(bulk, s),
                        Rate(bulk, sqliteBulk), "SQLite one transaction", true, 1.0, note});
        }
        {
            auto d = Fresh(ours);
            const uint64_t before = counting.flushes();
            const double s = AddRecords(*d, bulk, OP_LOGOUT, OP_COMMIT, &pointers);
            const std::string note = count + ", LOGOUT/COMMIT" + flushed(before);
            orv::Call(*d, OP_CLOSE);
            report.Add({"adds of 200-byte records in one transaction", "adds/s", Rate(bulk, s),
                        Rate(bulk, sqliteBulk), "SQLite one transaction", true, 1.0, note});
        }
    }
    // The file of the transaction run holds the same records as SQLite's.
    const uint64_t ourSize = bench::sqlite::FileSize(ours);
    const uint64_t theirSize = bench::sqlite::FileSize(theirs);
    report.Add({"file size for the same records", "KiB", ourSize / 1024.0, theirSize / 1024.0,
                "SQLite file", false, 1.0, std::to_string(bulk) + " records of 200 bytes"});

    if (pointers.empty()) return;
    const std::string over =
        std::to_string(gets) + " gets over " + std::to_string(bulk) + " records";
    {
        platform::ScopedInstall install(counting);
        auto d = Table(ours);
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        uint64_t before = counting.reads();
        const double single = GetRecords(*d, pointers, gets, false);
        const std::string singleReads = ", ours " + std::to_string(counting.reads() - before) +
                                        " reads (header checks included)";
        before = counting.reads();
        const double inOne = GetRecords(*d, pointers, gets, true);
        const std::string inOneReads =
            ", ours " + std::to_string(counting.reads() - before) + " reads";
        orv::Call(*d, OP_CLOSE);
        const double baseSingle = bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, full, false);
        const double baseInOne = bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, full, true);
        report.Add({"random get by record pointer", "gets/s", Rate(gets, single),
                    Rate(gets, baseSingle), "SQLite select by rowid", true, 1.0,
                    over + ", each its own operation / read transaction" + singleReads});
        report.Add({"random get by record pointer in one transaction", "gets/s", Rate(gets, inOne),
                    Rate(gets, baseInOne), "SQLite in BEGIN/COMMIT", true, 1.0,
                    over + ", LOGOUT/COMMIT" + inOneReads});
        // Our clean-page ring keeps at most kCleanMax - 1 pages of about kSplitEstimateMany
        // bytes; SQLite's default cache is five times that. The same reads with SQLite held to
        // our cache's memory tell how much of the gap is the cache size.
        bench::sqlite::Settings sameCache = full;
        sameCache.cacheKiB = static_cast<int>((kCleanMax - 1) * kSplitEstimateMany / 1024);
        const double baseSameCache =
            bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, sameCache, true);
        report.Add({"random get by pointer in one transaction, same cache", "gets/s",
                    Rate(gets, inOne), Rate(gets, baseSameCache), "SQLite, same cache", true, 1.0,
                    over + ", SQLite cache of " + std::to_string(sameCache.cacheKiB) + " KiB"});
    }
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
