// Data records through the driver's entry, as a program's file statements reach it, against
// SQLite with prepared statements in the same run: adds of a 200-byte record committed one by
// one (SQLite: journal_mode=DELETE, synchronous=FULL, autocommit), the same adds inside one
// transaction (LOGOUT/COMMIT, and batching) against one SQLite transaction, random gets by
// record pointer against reads by rowid, and the size of the resulting files.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "interface/operation_catalogue.h"

namespace qvl {
namespace {

constexpr uint32_t kRecordSize = 200;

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
    orv::Call(*d, OP_OPEN, {0x42});
    return d;
}

void Fill(orv::Declaration& d, uint32_t i) {
    d.SetInt("R:ID", i);
    char text[kRecordSize - 4];
    for (uint32_t j = 0; j < sizeof text; ++j) text[j] = static_cast<char>('a' + (i + j) % 26);
    text[sizeof text - 1] = 0;
    d.SetText("R:DATA", text);
}

// Adds n records; returns seconds, or -1 when an add failed.
double AddRecords(orv::Declaration& d, uint32_t n, int32_t before, int32_t after,
                  std::vector<int32_t>* pointers) {
    bench::Stopwatch w;
    if (before != 0) orv::Call(d, before);
    for (uint32_t i = 0; i < n; ++i) {
        Fill(d, i);
        orv::Call(d, OP_ADD);
        if (Orv_ERRORCODE() != 0) return -1;
        // Record numbers of a table that alone draws from its file's counter follow each
        // other: the first one gives them all.
        if (pointers != nullptr && i == 0) pointers->push_back(orv::Call(d, OP_POINTER));
        if (pointers != nullptr && i != 0)
            pointers->push_back(pointers->front() + static_cast<int32_t>(i));
    }
    if (after != 0) orv::Call(d, after);
    return Orv_ERRORCODE() == 0 ? w.Seconds() : -1;
}

double Rate(uint32_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(records) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    // Durable adds wait for the device at every commit, on both sides; their rate hardly depends
    // on the count, so the full run takes a few thousand of them.
    const uint32_t durable = options.quick ? 200 : 3000;
    const uint32_t bulk = options.quick ? 5000 : 100000;
    const uint32_t gets = options.quick ? 5000 : 100000;
    const std::string ours = options.workDir + "/bench_records.qvl";
    const std::string theirs = options.workDir + "/bench_records.sqlite";
    bench::sqlite::Settings full;  // journal_mode=DELETE, synchronous=FULL

    {
        auto d = Fresh(ours);
        const double s = AddRecords(*d, durable, 0, 0, nullptr);
        orv::Call(*d, OP_CLOSE);
        const double base = bench::sqlite::InsertRecords(theirs, durable, kRecordSize, false, full);
        report.Add({"add of a 200-byte record, committed one by one", "adds/s", Rate(durable, s),
                    Rate(durable, base), "SQLite autocommit", true, 1.0,
                    std::to_string(durable) + " adds"});
    }

    std::vector<int32_t> pointers;
    double sqliteBulk = bench::sqlite::InsertRecords(theirs, bulk, kRecordSize, true, full);
    {
        auto d = Fresh(ours);
        const double s = AddRecords(*d, bulk, OP_BATCH_BEGIN, OP_BATCH_END, nullptr);
        orv::Call(*d, OP_CLOSE);
        report.Add({"adds of 200-byte records in one batch", "adds/s", Rate(bulk, s),
                    Rate(bulk, sqliteBulk), "SQLite one transaction", true, 1.0,
                    std::to_string(bulk) + " adds, BATCH_BEGIN/BATCH_END"});
    }
    {
        auto d = Fresh(ours);
        const double s = AddRecords(*d, bulk, OP_LOGOUT, OP_COMMIT, &pointers);
        orv::Call(*d, OP_CLOSE);
        report.Add({"adds of 200-byte records in one transaction", "adds/s", Rate(bulk, s),
                    Rate(bulk, sqliteBulk), "SQLite one transaction", true, 1.0,
                    std::to_string(bulk) + " adds, LOGOUT/COMMIT"});
    }
    // The file of the transaction run holds the same data as SQLite's bulk file.
    const uint64_t ourSize = bench::sqlite::FileSize(ours);
    const uint64_t theirSize = bench::sqlite::FileSize(theirs);
    report.Add({"file size for the same records", "KiB", ourSize / 1024.0, theirSize / 1024.0,
                "SQLite file", false, 1.0, std::to_string(bulk) + " records of 200 bytes"});

    {
        // The reads run inside one transaction on the shared file, as SQLite's run inside one
        // BEGIN/COMMIT: the file is checked for other processes' changes once.
        auto d = Table(ours);
        orv::Call(*d, OP_OPEN, {0x42});
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> pick(0, pointers.empty() ? 0 : pointers.size() - 1);
        bench::Stopwatch w;
        uint32_t failed = 0;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < gets && !pointers.empty(); ++i) {
            orv::Call(*d, OP_GET_POINTER, {pointers[pick(rng)]});
            failed += Orv_ERRORCODE() != 0;
        }
        orv::Call(*d, OP_COMMIT);
        const double s = failed == 0 ? w.Seconds() : -1;
        orv::Call(*d, OP_CLOSE);
        const double base = bench::sqlite::GetRecordsByRowid(theirs, bulk, gets, full);
        report.Add({"random get by record pointer", "gets/s", Rate(gets, s), Rate(gets, base),
                    "SQLite read by rowid", true, 1.0,
                    std::to_string(gets) + " gets over " + std::to_string(bulk) + " records"});
    }
}

}  // namespace qvl
