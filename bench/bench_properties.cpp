// Property reads and SEND replies, which report loops issue as often as their reads, through the
// driver's entry as a program's statements reach it: a property get (a number, a field's size
// and the file's name in turn) and a SEND of FLAGS on an open table, each against a get by
// record pointer of a record in the cache on the same table, and the property get once more
// against SQLite's select by rowid (autocommit) for reference. Every figure runs in
// bench::kRounds rounds, the sides taking turns.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/property_numbers.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl {
namespace {

constexpr uint32_t kRecords = 1000;
constexpr uint32_t kRecordSize = 200;
constexpr int32_t kReadWriteDenyNone = 0x42;

std::unique_ptr<orv::Declaration> Table(const std::string& path) {
    return orv::FileBuilder(path.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("P:ID", TYPE_INT32)
        .Text("P:DATA", kRecordSize - 4)
        .Key("P:KID", 0, {1})
        .Build();
}

void DropText() {
    TempStr s = Orv_PopTemp();
    bench::DoNotOptimize(s.text);
    Orv_freestr(&s);
}

// Seconds for n property gets, or -1 when one failed.
double PropertyGets(orv::Declaration& d, uint32_t n) {
    struct Get {
        const char* number;
        int32_t index;
    };
    const std::string keys = std::to_string(prop::kKeyCount);
    const std::string size = std::to_string(prop::kSize);
    const std::string name = std::to_string(prop::kName);
    const Get gets[3] = {{keys.c_str(), 0}, {size.c_str(), 2}, {name.c_str(), 0}};
    uint32_t failed = 0;
    bench::Stopwatch w;
    for (uint32_t i = 0; i < n; ++i) {
        const Get& g = gets[i % 3];
        Orv_PushCString(g.number);
        orv::Call(d, OP_GET_PROPERTY, {g.index});
        failed += Orv_ERRORCODE() != 0;
        DropText();
    }
    const double s = w.Seconds();
    return failed == 0 ? s : -1;
}

double SendFlags(orv::Declaration& d, uint32_t n) {
    uint32_t failed = 0;
    bench::Stopwatch w;
    for (uint32_t i = 0; i < n; ++i) {
        Orv_PushCString("FLAGS");
        orv::Call(d, OP_SEND);
        failed += Orv_ERRORCODE() != 0;
        DropText();
    }
    const double s = w.Seconds();
    return failed == 0 ? s : -1;
}

double GetsByPointer(orv::Declaration& d, int32_t first, uint32_t n) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> pick(0, kRecords - 1);
    uint32_t failed = 0;
    bench::Stopwatch w;
    for (uint32_t i = 0; i < n; ++i) {
        orv::Call(d, OP_GET_POINTER, {first + pick(rng)});
        failed += Orv_ERRORCODE() != 0;
    }
    const double s = w.Seconds();
    return failed == 0 ? s : -1;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(properties) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 200000;
    const std::string ours = options.workDir + "/bench_properties.qvl";
    const std::string theirs = options.workDir + "/bench_properties.sqlite";
    std::error_code ec;
    std::filesystem::remove(ours, ec);
    auto d = Table(ours);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const uint32_t idAt = d->field("P:ID")->offset;
    int32_t first = 0;
    orv::Call(*d, OP_LOGOUT);
    for (uint32_t i = 0; i < kRecords; ++i) {
        d->ClearRecord();
        const int32_t id = static_cast<int32_t>(i);
        std::memcpy(d->record() + idAt, &id, sizeof id);
        orv::Call(*d, OP_ADD);
        if (i == 0) first = orv::Call(*d, OP_POINTER);
    }
    orv::Call(*d, OP_COMMIT);
    if (Orv_ERRORCODE() != 0) {
        std::fprintf(stderr, "bench properties: cannot fill %s: error %d\n", ours.c_str(),
                     Orv_ERRORCODE());
        return;
    }
    const bench::sqlite::Settings full;
    bench::sqlite::InsertRecords(theirs, kRecords, kRecordSize, true, full);
    // Every record once, so that the gets find them in the cache.
    GetsByPointer(*d, first, 4 * kRecords);

    bench::Rounds property, flags, sqlite;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        const double gets = Rate(n, PropertyGets(*d, n));
        const double sends = Rate(n, SendFlags(*d, n));
        const double pointer = Rate(n, GetsByPointer(*d, first, n));
        const double rowid =
            Rate(n, bench::sqlite::GetRecordsByRowid(theirs, kRecords, n, full, false));
        property.Add(gets, pointer);
        flags.Add(sends, pointer);
        sqlite.Add(gets, rowid);
    }
    orv::Call(*d, OP_CLOSE);
    const std::string note = std::to_string(n) + " calls per round on an open table of " +
                             std::to_string(kRecords) + " records, each its own statement";
    report.Add(bench::Summarise({"property get against a get by pointer from the cache", "calls/s",
                                 0, 0, "our get by pointer", true, 1.0,
                                 note + "; key count, a field's size and the file name in turn"},
                                property));
    report.Add(bench::Summarise({"SEND of FLAGS against a get by pointer from the cache", "calls/s",
                                 0, 0, "our get by pointer", true, 1.0, note},
                                flags));
    report.Add(bench::Summarise(
        {"property get against a select by rowid", "calls/s", 0, 0, "SQLite select by rowid", true,
         1.0, note + "; SQLite autocommit, for reference"},
        sqlite));
    std::filesystem::remove(ours, ec);
    std::filesystem::remove(theirs, ec);
}

}  // namespace qvl
