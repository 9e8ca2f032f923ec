// The scaling table: four operations on files of growing size, ours against SQLite in the
// same run, on the same disk, the two sides taking turns in bench::kRounds rounds per size:
//   finds   - random exact finds in the record tree of a shared data file of N records of 100
//             bytes (a 9-byte data-record key, 91 bytes of value) against prepared selects on a
//             WITHOUT ROWID table of the same rows, each side's finds in one read operation /
//             read transaction; both files filled in ascending key order, both page caches
//             of the same memory;
//   gets    - random gets by record pointer through the driver's entry, inside one
//             LOGOUT/COMMIT, on a table of N records of 100 bytes without keys, against
//             selects by rowid inside one BEGIN/COMMIT on a rowid table of the same rows, with
//             the same cache memory on both sides;
//   adds    - adds of 100-byte records into that table inside one transaction, the commit
//             included (LOGOUT ... COMMIT against BEGIN ... COMMIT);
//   commits - adds of one record each committed by itself to the device (our after-operation
//             commit against SQLite autocommit in its log mode with full sync,
//             journal_mode=WAL, synchronous=FULL).
// The adds and commits of a round stay in the table, so a table grows by their count during
// the rounds of its size (the notes say by how much). Every figure is a rate of operations
// per second; the ratio is the median of the rounds' ratios with their range.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/scaling.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/lock_protocol.h"
#include "engine/page_cache.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl::bench {
namespace {

constexpr uint32_t kKeyLength = 9;  // table number, record kind, record number
constexpr uint32_t kValueLength = 100 - kKeyLength;
// A record of the table: small enough that 10^7 of them fit in one file (a file stays below
// 2 GiB).
constexpr uint32_t kRecordSize = 100;
constexpr int32_t kReadWriteDenyNone = 0x42;
// What our clean pages may hold during reads; SQLite's cache gets the same memory.
constexpr int kCacheKiB = static_cast<int>(kCleanBudget / 1024);
// The files are filled in commits of this many records on our side (a commit's changed pages
// stay in memory until it) and in one transaction on SQLite's.
constexpr uint32_t kFillPerCommit = 100000;
constexpr uint32_t kFindsPerRound = 50000;
constexpr uint32_t kGetsPerRound = 50000;
constexpr uint32_t kMaxAddsPerRound = 5000;
constexpr uint32_t kCommitsPerRound = 100;

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

// One line of the table: an operation at one size.
struct Row {
    const char* operation;  // short name: finds, gets, adds, commits
    uint32_t records;
    Figure figure;
};

// --- the record tree of a shared data file (finds) ---

// Records 1..n in ascending key order, committed every kFillPerCommit; false on failure.
bool FillTree(const std::string& path, uint32_t n) {
    std::remove(path.c_str());
    SharedStoreFile f = OpenSharedStoreFile(path);
    if (!f) return false;
    for (uint32_t next = 1; next <= n;) {
        EnterWriterMode(*f);
        for (uint32_t end = std::min<uint64_t>(n, uint64_t{next} + kFillPerCommit - 1); next <= end;
             ++next) {
            Record* r = NewRecord(kKeyLength, kValueLength);
            MakeDataKey(next, r->Bytes());
            for (uint32_t i = 0; i < kValueLength; ++i)
                r->Data()[i] = static_cast<uint8_t>('a' + (1 + i * 7) % 26);
            InsertRecord(*f, r);
        }
        if (const int error = LeaveWriterMode(*f); error != 0) {
            std::fprintf(stderr, "bench scaling: fill commit failed with %d\n", error);
            return false;
        }
    }
    return true;
}

// The finds inside one read operation; seconds, *found the records found.
double FindAll(const std::string& path, const std::vector<uint32_t>& order, uint64_t* found) {
    SharedStoreFile f = OpenSharedStoreFile(path);
    if (!f) return 0;
    Record* probe = NewRecord(kKeyLength, 0);
    uint64_t bytes = 0;
    *found = 0;
    Stopwatch sw;
    for (uint32_t n : order) {
        MakeDataKey(n, probe->Bytes());
        if (const Record* r = FindExact(*f, *probe)) {
            ++*found;
            bytes += r->DataLength();
        }
    }
    const double s = sw.Seconds();
    DoNotOptimize(&bytes);
    FreeRecord(probe);
    return s;
}

void MeasureFinds(uint32_t n, const std::string& dir, std::vector<Row>& rows) {
    const std::string ours = dir + "/bench_scaling.qvl";
    const std::string theirs = dir + "/bench_scaling.sqlite";
    sqlite::Settings settings;
    settings.pragmas = "journal_mode=DELETE; synchronous=OFF";
    settings.cacheKiB = kCacheKiB;
    // Neither side waits for the device while filling: the finds only read.
    FlushPlatform noFlush(true);
    platform::ScopedInstall install(noFlush);
    const bool filled = FillTree(ours, n);
    {
        std::vector<uint32_t> ascending(n);
        for (uint32_t i = 0; i < n; ++i) ascending[i] = i + 1;
        sqlite::InsertKeyValues(theirs, {&ascending, &MakeDataKey, kKeyLength}, kValueLength,
                                settings);
    }
    Rounds rate;
    for (uint32_t r = 0; r < kRounds && filled; ++r) {
        std::vector<uint32_t> lookups(kFindsPerRound);
        std::mt19937 rng(100 + r);
        for (uint32_t& k : lookups) k = 1 + rng() % n;
        uint64_t found = 0;
        const double q = FindAll(ours, lookups, &found);
        const sqlite::Phase s =
            sqlite::FindKeys(theirs, {&lookups, &MakeDataKey, kKeyLength}, settings);
        const bool complete =
            found == lookups.size() && (!sqlite::Available() || s.rows == lookups.size());
        if (!complete)
            std::fprintf(stderr, "bench scaling: finds: %llu and %llu of %zu found\n",
                         static_cast<unsigned long long>(found),
                         static_cast<unsigned long long>(s.rows), lookups.size());
        rate.Add(complete ? Rate(found, q) : 0, Rate(s.rows, s.seconds));
    }
    rows.push_back({"finds", n,
                    Summarise({"find exact, random", "finds/s", 0, 0, "SQLite", true, 0,
                               std::to_string(kFindsPerRound) + " finds per round, caches of " +
                                   std::to_string(kCacheKiB) + " KiB"},
                              rate)});
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

// --- a table through the driver's entry (gets, adds, commits) ---

std::unique_ptr<orv::Declaration> Table(const std::string& path) {
    return orv::FileBuilder(path.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("R:ID", TYPE_INT32)
        .Text("R:DATA", kRecordSize - 4)
        .Build();
}

// Adds the records numbered first .. first + n - 1, between the operations `before` and
// `after` (0: none); seconds, or -1 when an operation failed. The record buffer is filled
// straight into the fields, whose offsets a compiled program knows: R:ID is the number, the
// text letters.
double AddRecords(orv::Declaration& d, uint32_t first, uint32_t n, int32_t before, int32_t after) {
    const uint32_t idAt = d.field("R:ID")->offset;
    const uint32_t dataAt = d.field("R:DATA")->offset;
    Stopwatch sw;
    if (before != 0) orv::Call(d, before);
    for (uint32_t i = first; i < first + n; ++i) {
        const int32_t id = static_cast<int32_t>(i);
        std::memcpy(d.record() + idAt, &id, sizeof id);
        for (uint32_t j = 0; j < kRecordSize - 4; ++j)
            d.record()[dataAt + j] = static_cast<uint8_t>('a' + (i + j) % 26);
        orv::Call(d, OP_ADD);
        if (Orv_ERRORCODE() != 0) {
            std::fprintf(stderr, "bench scaling: add %u failed: error %d\n", i, Orv_ERRORCODE());
            return -1;
        }
    }
    if (after != 0) orv::Call(d, after);
    const double s = sw.Seconds();
    if (Orv_ERRORCODE() != 0) {
        std::fprintf(stderr, "bench scaling: operation %d after %u adds failed: error %d\n", after,
                     n, Orv_ERRORCODE());
        return -1;
    }
    return s;
}

// Creates the table with records 0 .. n-1, committed every kFillPerCommit; the record pointer
// of record 0, or 0 on failure (the records of a table that alone draws from its file's
// counter follow each other, which the gets prove record by record).
int32_t FillTable(const std::string& path, uint32_t n) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto d = Table(path);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    if (Orv_ERRORCODE() != 0) {
        std::fprintf(stderr, "bench scaling: cannot create %s: error %d\n", path.c_str(),
                     Orv_ERRORCODE());
        return 0;
    }
    int32_t first = 0;
    for (uint32_t done = 0; done < n;) {
        const uint32_t chunk = std::min(n - done, kFillPerCommit);
        if (AddRecords(*d, done, 1, OP_LOGOUT, 0) < 0) return 0;
        if (done == 0) first = orv::Call(*d, OP_POINTER);
        if (AddRecords(*d, done + 1, chunk - 1, 0, OP_COMMIT) < 0) return 0;
        done += chunk;
    }
    orv::Call(*d, OP_CLOSE);
    return first;
}

// `count` random gets by pointer inside one LOGOUT/COMMIT, each checked against the R:ID its
// add stored; seconds, or -1 when a get failed.
double GetRecords(orv::Declaration& d, int32_t first, uint32_t records, uint32_t count) {
    std::mt19937 rng(7);
    const uint32_t idAt = d.field("R:ID")->offset;
    uint32_t wrong = 0;
    Stopwatch sw;
    orv::Call(d, OP_LOGOUT);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t k = rng() % records;
        orv::Call(d, OP_GET_POINTER, {first + static_cast<int32_t>(k)});
        int32_t id = -1;
        std::memcpy(&id, d.record() + idAt, sizeof id);
        wrong += Orv_ERRORCODE() != 0 || id != static_cast<int32_t>(k);
    }
    orv::Call(d, OP_COMMIT);
    const double s = sw.Seconds();
    if (wrong != 0) std::fprintf(stderr, "bench scaling: %u of %u gets failed\n", wrong, count);
    return wrong == 0 ? s : -1;
}

void MeasureTable(uint32_t n, const std::string& dir, std::vector<Row>& rows) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const std::string ours = dir + "/bench_scaling_table.qvl";
    const std::string theirs = dir + "/bench_scaling_table.sqlite";
    sqlite::Settings durable;
    durable.pragmas = "journal_mode=WAL; synchronous=FULL";
    sqlite::Settings sameCache = durable;
    sameCache.cacheKiB = kCacheKiB;
    const uint32_t adds = std::clamp<uint32_t>(n / 20, 1, kMaxAddsPerRound);
    const uint32_t commits = std::clamp<uint32_t>(n / 100, 1, kCommitsPerRound);

    FlushPlatform counting(false);
    platform::ScopedInstall install(counting);
    const int32_t first = FillTable(ours, n);
    sqlite::InsertRecords(theirs, n, kRecordSize, true, durable);
    Rounds get, add, commit;
    uint64_t ourFlushes = 0, theirSyncs = 0;
    uint32_t next = n;  // the number of the next record added
    for (uint32_t r = 0; r < kRounds && first != 0; ++r) {
        auto d = Table(ours);
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        const double g = GetRecords(*d, first, n, kGetsPerRound);
        const double a = AddRecords(*d, next, adds, OP_LOGOUT, OP_COMMIT);
        const uint64_t flushesBefore = counting.flushes();
        const double c = AddRecords(*d, next + adds, commits, 0, 0);
        ourFlushes += counting.flushes() - flushesBefore;
        orv::Call(*d, OP_CLOSE);

        const double sg = sqlite::GetRecordsByRowid(theirs, n, kGetsPerRound, sameCache, true);
        const double sa = sqlite::AppendRecords(theirs, next, adds, kRecordSize, durable, true);
        const uint64_t syncsBefore = sqlite::Syncs();
        const double sc = sqlite::AppendRecords(theirs, next + adds, commits, kRecordSize, durable);
        theirSyncs += sqlite::Syncs() - syncsBefore;
        next += adds + commits;

        get.Add(Rate(kGetsPerRound, g), Rate(kGetsPerRound, sg));
        add.Add(Rate(adds, a), Rate(adds, sa));
        commit.Add(Rate(commits, c), Rate(commits, sc));
    }
    const std::string grows =
        "; the table grows by " + std::to_string(adds + commits) + " records a round";
    rows.push_back({"gets", n,
                    Summarise({"get by record pointer, random, one transaction", "gets/s", 0, 0,
                               "SQLite", true, 0,
                               std::to_string(kGetsPerRound) + " gets per round, caches of " +
                                   std::to_string(kCacheKiB) + " KiB" + grows},
                              get)});
    rows.push_back(
        {"adds", n,
         Summarise({"adds in one transaction, commit included", "adds/s", 0, 0, "SQLite WAL/FULL",
                    true, 0, std::to_string(adds) + " adds per round" + grows},
                   add)});
    char flushes[96];
    const uint32_t measured = commits * static_cast<uint32_t>(commit.ours.size());
    std::snprintf(flushes, sizeof flushes, "; flushes per commit: ours %.2f, SQLite %.2f",
                  measured ? static_cast<double>(ourFlushes) / measured : 0.0,
                  measured ? static_cast<double>(theirSyncs) / measured : 0.0);
    rows.push_back(
        {"commits", n,
         Summarise({"add committed by itself, durable", "commits/s", 0, 0, "SQLite WAL/FULL", true,
                    0, std::to_string(commits) + " commits per round" + flushes},
                   commit)});
    std::remove(ours.c_str());
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((theirs + suffix).c_str());
}

// --- the table and its files ---

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

bool WriteFile(const std::string& path, const std::string& text) {
    if (path.empty()) return true;
    FILE* out = std::fopen(path.c_str(), "w");
    const bool written = out != nullptr && std::fputs(text.c_str(), out) >= 0;
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "qvl_bench: cannot write %s\n", path.c_str());
        return false;
    }
    std::fprintf(stderr, "scaling table written to %s\n", path.c_str());
    return true;
}

}  // namespace

int RunScaling(const ScalingOptions& options) {
    std::vector<uint32_t> sizes;
    for (uint64_t n = 10000; n <= options.maxRecords; n *= 10) sizes.push_back(uint32_t(n));
    if (sizes.empty()) sizes.push_back(options.maxRecords);
    const std::string loadBefore = LoadAverage();
    const unsigned cores = std::thread::hardware_concurrency();

    std::vector<Row> rows;
    for (uint32_t n : sizes) {
        std::fprintf(stderr, "scaling: %u records\n", n);
        MeasureFinds(n, options.workDir, rows);
        MeasureTable(n, options.workDir, rows);
    }
    const std::string loadAfter = LoadAverage();
    // The table in the order of the operations, each over the sizes.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        const auto rank = [](const char* op) {
            for (int i = 0; const char* o : {"finds", "gets", "adds", "commits"}) {
                if (!std::strcmp(o, op)) return i;
                ++i;
            }
            return 4;
        };
        return rank(a.operation) < rank(b.operation);
    });

    std::printf(
        "scaling: operations per second of each side at each size; ratio = ours / SQLite, the\n"
        "median of %u rounds (the sides taking turns in each) with the lowest and highest.\n"
        "load average (1, 5, 15 min) of the machine, %u cores: %s at the start, %s at the end\n",
        kRounds, cores, loadBefore.c_str(), loadAfter.c_str());
    if (sqlite::Available()) std::printf("SQLite: %s\n", sqlite::BuildDescription().c_str());
    std::printf("\n%-8s %-48s %10s %14s %14s %7s %-11s\n", "op", "operation", "records", "ours/s",
                "SQLite/s", "ratio", "range");
    std::string json = "{\"rounds\": " + std::to_string(kRounds) +
                       ", \"cores\": " + std::to_string(cores) + ", \"load_start\": \"" +
                       loadBefore + "\", \"load_end\": \"" + loadAfter + "\", \"sqlite\": \"" +
                       JsonEscape(sqlite::Available() ? sqlite::BuildDescription() : "") +
                       "\", \"rows\": [";
    std::string csv = "operation,records,unit,ours,sqlite,ratio,low,high,rounds\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Figure& f = row.figure;
        char range[32] = "-";
        if (f.median > 0) std::snprintf(range, sizeof range, "%.2f-%.2f", f.low, f.high);
        std::printf("%-8s %-48s %10u %14.0f %14.0f %7.2f %-11s\n", row.operation, f.name.c_str(),
                    row.records, f.ours, f.baseline, f.median, range);
        std::printf("    %s\n", f.note.c_str());
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s{\"operation\": \"%s\", \"name\": \"%s\", \"records\": %u, \"unit\": "
                      "\"%s\", \"ours\": %.6g, \"sqlite\": %.6g, \"ratio\": %.4f, \"low\": %.4f, "
                      "\"high\": %.4f, \"rounds\": %u, \"note\": \"%s\"}",
                      i ? ", " : "", row.operation, JsonEscape(f.name).c_str(), row.records,
                      f.unit.c_str(), f.ours, f.baseline, f.median, f.low, f.high, f.rounds,
                      JsonEscape(f.note).c_str());
        json += line;
        std::snprintf(line, sizeof line, "%s,%u,%s,%.6g,%.6g,%.4f,%.4f,%.4f,%u\n", row.operation,
                      row.records, f.unit.c_str(), f.ours, f.baseline, f.median, f.low, f.high,
                      f.rounds);
        csv += line;
    }
    json += "]}\n";
    std::fflush(stdout);  // the table before the messages about its files
    const bool written = WriteFile(options.jsonPath, json) && WriteFile(options.csvPath, csv);
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvl::bench
