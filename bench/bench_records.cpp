// Data records through the driver's entry, as a program's file statements reach it, against
// SQLite's C API with prepared statements in the same run, on the same disk:
//   records_durable: adds of a 200-byte record, each committed by itself (our after-operation
//     commit, flushes and all; SQLite autocommit with synchronous=FULL, in its log mode,
//     journal_mode=WAL, and with its rollback journal, journal_mode=DELETE), after 1,000
//     untimed adds on each side;
//   records_bulk: the same adds inside one transaction (LOGOUT/COMMIT) against one SQLite
//     transaction, and inside one batch (BATCH_BEGIN/BATCH_END) against SQLite committing at
//     the same points as our batch (the same number of commits, evenly spaced) and against
//     one SQLite transaction, with the heap's growth on both sides (a batch commits once its
//     dirty pages hold tables::kDeferredDirtyBudget of memory or after
//     tables::kDeferredOperationLimit operations); the size of the files holding the same
//     records; random gets by record pointer, each its own operation against autocommit
//     selects by rowid, and all inside one transaction against one BEGIN/COMMIT (with
//     SQLite's default cache, and once more with SQLite held to our cache's memory).
// Every figure runs in bench::kRounds rounds or more, the sides taking turns. Our flushes are
// counted at the platform, SQLite's by a counting file layer under it (every xSync of the
// database, journal and log), and the durable rows give both per add in their notes; both sides
// flush with fdatasync, and both add the same records (the same 200 bytes, record by record).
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
#include "tables/records.h"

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
// The text is 196 letters, space-padded to nothing: record i is bench::sqlite::RecordImage(i).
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

// Adds n records (R:ID firstImage .. firstImage + n - 1) between the operations `before` and
// `after` (0: none);
// returns seconds, or -1 when an operation failed. With `pointers`, the record pointer of
// every add is kept (read after the clock stops: the records of a table that alone draws
// from its file's counter follow each other, which the gets then prove record by record).
// With `heap`, the heap is sampled as SQLite's side samples it: every kHeapSampleEvery adds
// and before `after`.
double AddRecords(orv::Declaration& d, uint32_t n, int32_t before, int32_t after,
                  std::vector<int32_t>* pointers, bench::sqlite::HeapPeak* heap = nullptr,
                  uint32_t firstImage = 0) {
    int32_t first = 0;
    bench::Stopwatch w;
    if (before != 0) orv::Call(d, before);
    for (uint32_t i = 0; i < n; ++i) {
        Fill(d, firstImage + i);
        orv::Call(d, OP_ADD);
        if (Orv_ERRORCODE() != 0) {
            std::fprintf(stderr, "bench records: add %u failed: error %d\n", i, Orv_ERRORCODE());
            return -1;
        }
        if (i == 0) first = orv::Call(d, OP_POINTER);
        if (heap != nullptr && (i + 1) % bench::sqlite::kHeapSampleEvery == 0) heap->Sample();
    }
    if (heap != nullptr) heap->Sample();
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

// count / adds with two decimals.
std::string PerAdd(uint64_t count, uint32_t adds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", adds != 0 ? static_cast<double>(count) / adds : 0.0);
    return text;
}

}  // namespace

QVL_BENCH(records_durable) {
    LinkDriver();
    // Every add waits for the device on all sides, so this is the slow comparison, and the one
    // most at the mercy of other work on the disk: the sides take turns in rounds, so that all
    // meet the same conditions. No round starts once any side has spent kMaxSeconds (a slow
    // disk would otherwise take the better part of an hour); all sides always make the same
    // number of adds, which the note gives.
    constexpr double kMaxSeconds = 300;
    const uint32_t durable = options.quick ? 200 : 20000;
    const uint32_t rounds = options.quick ? bench::kRounds : 10;
    const uint32_t perRound = durable / rounds;
    const std::string ours = options.workDir + "/bench_records_durable.qvl";
    struct Mode {
        const char* name;
        bench::sqlite::Settings settings;
        std::string path;
        double seconds = 0;
        uint64_t syncs = 0;
    };
    Mode modes[2] = {{"WAL/FULL",
                      {"journal_mode=WAL; synchronous=FULL"},
                      options.workDir + "/bench_records_durable-wal.sqlite"},
                     {"DELETE/FULL",
                      {"journal_mode=DELETE; synchronous=FULL"},
                      options.workDir + "/bench_records_durable-delete.sqlite"}};
    bench::Rounds perMode[2];

    bench::FlushPlatform counting(false);
    platform::ScopedInstall install(counting);
    auto d = Fresh(ours);
    uint32_t unused = 0;
    for (Mode& m : modes)
        bench::sqlite::InsertRecordsFor(m.path, 0, kRecordSize, 0, m.settings, &unused);
    // Our file stays open through the rounds; so does a connection to each of SQLite's, whose
    // log (WAL) then lives on between rounds as in a program that keeps its database open.
    std::vector<std::unique_ptr<bench::sqlite::OpenConnection>> kept;
    for (Mode& m : modes)
        kept.push_back(std::make_unique<bench::sqlite::OpenConnection>(m.path, m.settings));
    // Before the rounds each side makes kWarmUp adds untimed (the same records), so that
    // SQLite's log has passed its first checkpoint and is reused from its start, as in a program
    // that keeps committing: a short run would otherwise meet it still growing, every commit
    // lengthening it.
    constexpr uint32_t kWarmUp = 1000;
    double s = AddRecords(*d, kWarmUp, 0, 0, nullptr) < 0 ? -1 : 0;
    for (Mode& m : modes) bench::sqlite::AppendRecords(m.path, 0, kWarmUp, kRecordSize, m.settings);
    uint32_t adds = kWarmUp;
    const uint64_t before = counting.flushes();
    const auto spent = [&] {
        return s >= kMaxSeconds || modes[0].seconds >= kMaxSeconds ||
               modes[1].seconds >= kMaxSeconds;
    };
    for (uint32_t r = 0; r < rounds && s >= 0 && !spent(); ++r) {
        // The same records as SQLite's side adds in this round.
        const double one = AddRecords(*d, perRound, 0, 0, nullptr, nullptr, adds);
        if (one < 0) {
            s = -1;
            break;
        }
        s += one;
        for (size_t i = 0; i < 2; ++i) {
            const uint64_t syncsBefore = bench::sqlite::Syncs();
            const double theirs = bench::sqlite::AppendRecords(modes[i].path, adds, perRound,
                                                               kRecordSize, modes[i].settings);
            modes[i].syncs += bench::sqlite::Syncs() - syncsBefore;
            modes[i].seconds += theirs;
            perMode[i].Add(Rate(perRound, one), Rate(perRound, theirs));
        }
        adds += perRound;
    }
    const uint64_t flushes = counting.flushes() - before;
    const uint32_t timed = adds - kWarmUp;
    orv::Call(*d, OP_CLOSE);
    kept.clear();
    for (size_t i = 0; i < 2; ++i) {
        if (s < 0) perMode[i].ours.assign(perMode[i].ours.size(), 0);
        report.Add(bench::Summarise(
            {std::string("add of a 200-byte record, committed by itself, vs ") + modes[i].name,
             "adds/s", 0, 0, std::string("SQLite ") + modes[i].name, true, i == 0 ? 1.0 : 2.0,
             std::to_string(timed) + " adds on each side in turns of " + std::to_string(perRound) +
                 " after " + std::to_string(kWarmUp) +
                 " untimed, each committed to the device; flushes per add: ours " +
                 PerAdd(flushes, timed) + ", SQLite's " + PerAdd(modes[i].syncs, timed)},
            perMode[i]));
        std::remove(modes[i].path.c_str());
        std::remove((modes[i].path + "-wal").c_str());
        std::remove((modes[i].path + "-shm").c_str());
    }
    std::remove(ours.c_str());
}

QVL_BENCH(records_bulk) {
    LinkDriver();
    const uint32_t bulk = options.quick ? 5000 : 100000;
    const uint32_t gets = options.quick ? 5000 : 100000;
    const std::string ours = options.workDir + "/bench_records.qvl";
    const std::string theirs = options.workDir + "/bench_records.sqlite";
    const bench::sqlite::Settings full;  // journal_mode=DELETE, synchronous=FULL
    const std::string count = std::to_string(bulk) + " adds";

    // The flushes of our side tell how many commits a run made. The heap's growth is sampled
    // on both sides alike (kHeapSampleEvery adds and before each commit of SQLite's, before
    // the batch's end or the commit of ours).
    bench::FlushPlatform counting(false);
    bench::Rounds batchOne, batchSame, transaction, batchMemory, transactionMemory;
    std::vector<int32_t> pointers;
    uint64_t batchCommits = 0, transactionFlushes = 0;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        double batch = 0, inOne = 0;
        uint64_t batchKiB = 0, inOneKiB = 0, sameKiB = 0, oneKiB = 0;
        {
            platform::ScopedInstall install(counting);
            {
                auto d = Fresh(ours);
                const uint64_t before = counting.flushes();
                bench::sqlite::HeapPeak heap;
                batch = AddRecords(*d, bulk, OP_BATCH_BEGIN, OP_BATCH_END, nullptr, &heap);
                batchKiB = heap.GrowthKiB();
                batchCommits =
                    (counting.flushes() - before) / bench::FlushPlatform::kFlushesPerCommit;
                orv::Call(*d, OP_CLOSE);
            }
            {
                auto d = Fresh(ours);
                const uint64_t before = counting.flushes();
                bench::sqlite::HeapPeak heap;
                inOne = AddRecords(*d, bulk, OP_LOGOUT, OP_COMMIT, &pointers, &heap);
                inOneKiB = heap.GrowthKiB();
                transactionFlushes = counting.flushes() - before;
                orv::Call(*d, OP_CLOSE);
            }
        }
        const uint32_t perCommit =
            static_cast<uint32_t>(batchCommits ? (bulk + batchCommits - 1) / batchCommits : bulk);
        const double sqliteSame = bench::sqlite::InsertRecordsGrouped(theirs, bulk, kRecordSize,
                                                                      perCommit, full, &sameKiB);
        // Made last, SQLite's file of one transaction stays for the size and the gets.
        const double sqliteOne =
            bench::sqlite::InsertRecords(theirs, bulk, kRecordSize, true, full, &oneKiB);
        batchOne.Add(Rate(bulk, batch), Rate(bulk, sqliteOne));
        batchSame.Add(Rate(bulk, batch), Rate(bulk, sqliteSame));
        transaction.Add(Rate(bulk, inOne), Rate(bulk, sqliteOne));
        batchMemory.Add(static_cast<double>(batchKiB), static_cast<double>(sameKiB));
        transactionMemory.Add(static_cast<double>(inOneKiB), static_cast<double>(oneKiB));
    }
    const std::string commits = std::to_string(batchCommits) + " commits";
    report.Add(bench::Summarise(
        {"adds of 200-byte records in one batch, equal commit points", "adds/s", 0, 0,
         "SQLite, same commits", true, 1.5,
         count + ", BATCH_BEGIN/BATCH_END: " + commits + " on each side, SQLite's evenly spaced"},
        batchSame));
    report.Add(bench::Summarise(
        {"heap growth during the batch, equal commit points", "KiB", 0, 0, "SQLite, same commits",
         false, 0.0,
         "peak growth of the heap in use, sampled; a batch commits once its dirty pages hold " +
             std::to_string(tables::kDeferredDirtyBudget / 1024) + " KiB or after " +
             std::to_string(tables::kDeferredOperationLimit) + " operations; SQLite's cache " +
             std::to_string(full.cacheKiB) + " KiB"},
        batchMemory));
    report.Add(bench::Summarise(
        {"adds of 200-byte records in one batch", "adds/s", 0, 0, "SQLite one transaction", true,
         1.0, count + ", BATCH_BEGIN/BATCH_END (" + commits + " of ours)"},
        batchOne));
    report.Add(bench::Summarise(
        {"adds of 200-byte records in one transaction", "adds/s", 0, 0, "SQLite one transaction",
         true, 1.5, count + ", LOGOUT/COMMIT, " + std::to_string(transactionFlushes) + " flushes"},
        transaction));
    report.Add(bench::Summarise(
        {"heap growth during the adds in one transaction", "KiB", 0, 0, "SQLite one transaction",
         false, 0.0,
         "peak growth of the heap in use, sampled; our changed pages stay in memory until the "
         "commit, SQLite's cache is " +
             std::to_string(full.cacheKiB) + " KiB"},
        transactionMemory));
    // The file of the transaction run holds the same records as SQLite's: the record images of
    // Fill are bench::sqlite::RecordImage's.
    const uint64_t ourSize = bench::sqlite::FileSize(ours);
    const uint64_t theirSize = bench::sqlite::FileSize(theirs);
    {
        auto d = Table(ours);
        Fill(*d, 7);
        if (std::memcmp(d->record(), bench::sqlite::RecordImage(kRecordSize, 7).data(),
                        kRecordSize) != 0)
            std::fprintf(stderr, "bench records: the two sides' records differ\n");
    }
    report.Add({"file size for the same records", "KiB", ourSize / 1024.0, theirSize / 1024.0,
                "SQLite file", false, 1 / 0.75,
                std::to_string(bulk) +
                    " records of 200 bytes, the same on both sides (a 4-byte number and 196 "
                    "letters of which none repeats the one before, so nothing compresses; "
                    "SQLite's as a BLOB by rowid), added in one transaction"});

    if (pointers.empty()) return;
    const std::string over =
        std::to_string(gets) + " gets over " + std::to_string(bulk) + " records";
    // Our clean pages are held to the cache's memory budget (kCleanBudget), which is what
    // SQLite's default cache holds too; the second row gives SQLite that budget by name.
    bench::sqlite::Settings sameCache = full;
    sameCache.cacheKiB = static_cast<int>(kCleanBudget / 1024);
    bench::Rounds single, inOne, inOneSame;
    uint64_t singleReads = 0, inOneReads = 0;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        double one = 0, all = 0;
        {
            platform::ScopedInstall install(counting);
            auto d = Table(ours);
            orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
            uint64_t before = counting.reads();
            one = GetRecords(*d, pointers, gets, false);
            singleReads = counting.reads() - before;
            before = counting.reads();
            all = GetRecords(*d, pointers, gets, true);
            inOneReads = counting.reads() - before;
            orv::Call(*d, OP_CLOSE);
        }
        single.Add(Rate(gets, one),
                   Rate(gets, bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, full, false)));
        inOne.Add(Rate(gets, all),
                  Rate(gets, bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, full, true)));
        inOneSame.Add(Rate(gets, all), Rate(gets, bench::sqlite::GetRecordsByRowid(
                                                      theirs, bulk, gets, sameCache, true)));
    }
    report.Add(bench::Summarise(
        {"random get by record pointer", "gets/s", 0, 0, "SQLite select by rowid", true, 1.0,
         over + ", each its own operation / read transaction, ours " + std::to_string(singleReads) +
             " reads (header checks included)"},
        single));
    report.Add(
        bench::Summarise({"random get by record pointer in one transaction", "gets/s", 0, 0,
                          "SQLite in BEGIN/COMMIT", true, 1.3,
                          over + ", LOGOUT/COMMIT, ours " + std::to_string(inOneReads) + " reads"},
                         inOne));
    report.Add(bench::Summarise(
        {"random get by pointer in one transaction, same cache", "gets/s", 0, 0,
         "SQLite, same cache", true, 1.3,
         over + ", SQLite cache of " + std::to_string(sameCache.cacheKiB) + " KiB"},
        inOneSame));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
