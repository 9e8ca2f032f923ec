// Memos and BLOBs through the driver's entry against SQLite text and BLOB columns in the same
// run, on the same disk:
//   memos: adds of a record with a 2 KB text memo in one transaction (LOGOUT/COMMIT against one
//     SQLite transaction), the file sizes for the same memos, and random gets by record pointer
//     that load the memo (in one transaction, against selects by rowid in BEGIN/COMMIT);
//   blobs: 1 MB BLOBs added one by one, each committed by itself (SQLite autocommit inserts),
//     read back whole (SQLite's faster of a select and incremental BLOB I/O), and a put that
//     changes one byte of a 1 MB BLOB (SQLite: incremental BLOB write of that byte, autocommit).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "host/drv_fcb.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl {
namespace {

constexpr int32_t kReadWriteDenyNone = 0x42;
constexpr uint32_t kMemoSize = 2048;
constexpr uint32_t kBlobSize = 1 << 20;

void LinkDriver() {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
}

// The same bytes as the SQLite side's values.
std::string Value(size_t n, uint32_t seed) {
    std::string v(n, ' ');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return v;
}

std::unique_ptr<orv::Declaration> Fresh(const std::string& path, bool blob) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    orv::FileBuilder b(path.c_str());
    b.Attributes(FILE_ATTR_CREATE).Field("R:ID", TYPE_INT32);
    if (blob)
        b.Memo("R:PIC", 0, MEMO_BLOB);
    else
        b.Memo("R:NOTES", kMemoSize, 0);
    auto d = b.Build();
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    if (Orv_ERRORCODE() != 0)
        std::fprintf(stderr, "bench memos: cannot create %s: error %d\n", path.c_str(),
                     Orv_ERRORCODE());
    return d;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

bool Failed(const char* what) {
    if (Orv_ERRORCODE() == 0) return false;
    std::fprintf(stderr, "bench memos: %s failed: error %d\n", what, Orv_ERRORCODE());
    return true;
}

}  // namespace

QVL_BENCH(memos) {
    LinkDriver();
    const uint32_t n = options.quick ? 1000 : 10000;
    const uint32_t gets = n;
    const std::string ours = options.workDir + "/bench_memos.qvl";
    const std::string theirs = options.workDir + "/bench_memos.sqlite";
    const bench::sqlite::Settings full;
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < n; ++i) texts.push_back(Value(kMemoSize, i));

    double added = -1;
    int32_t first = 0;
    {
        auto d = Fresh(ours, false);
        char* buffer = d->decl()->fcb->memos[0].buffer;
        bench::Stopwatch w;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t id = static_cast<int32_t>(i);
            std::memcpy(d->record(), &id, sizeof id);
            std::memcpy(buffer, texts[i].data(), kMemoSize);
            orv::Call(*d, OP_ADD);
            if (Failed("add")) return;
            if (i == 0) first = orv::Call(*d, OP_POINTER);
        }
        orv::Call(*d, OP_COMMIT);
        added = w.Seconds();
        orv::Call(*d, OP_CLOSE);
    }
    const double base = bench::sqlite::InsertTexts(theirs, n, kMemoSize, full);
    const std::string count = std::to_string(n) + " records with a 2 KB text memo";
    report.Add({"adds with a 2 KB memo in one transaction", "adds/s", Rate(n, added), Rate(n, base),
                "SQLite one transaction", true, 1.0, count + ", LOGOUT/COMMIT"});
    report.Add({"file size for the same memos", "KiB", bench::sqlite::FileSize(ours) / 1024.0,
                bench::sqlite::FileSize(theirs) / 1024.0, "SQLite file", false, 1.0, count});

    {
        auto d = orv::FileBuilder(ours.c_str())
                     .Field("R:ID", TYPE_INT32)
                     .Memo("R:NOTES", kMemoSize, 0)
                     .Build();
        orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
        const char* buffer = d->decl()->fcb->memos[0].buffer;
        std::mt19937 rng(7);
        std::uniform_int_distribution<uint32_t> pick(0, n - 1);
        uint32_t wrong = 0;
        bench::Stopwatch w;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < gets; ++i) {
            const uint32_t k = pick(rng);
            orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(k)});
            wrong += Orv_ERRORCODE() != 0 || std::memcmp(buffer, texts[k].data(), 16) != 0;
        }
        orv::Call(*d, OP_COMMIT);
        const double s = w.Seconds();
        orv::Call(*d, OP_CLOSE);
        if (wrong != 0) std::fprintf(stderr, "bench memos: %u gets wrong\n", wrong);
        const double baseGets = bench::sqlite::GetTextsByRowid(theirs, n, gets, full);
        report.Add({"random get by pointer with a 2 KB memo", "gets/s", wrong ? 0 : Rate(gets, s),
                    Rate(gets, baseGets), "SQLite in BEGIN/COMMIT", true, 1.0,
                    std::to_string(gets) + " gets over " + count + ", LOGOUT/COMMIT"});
    }
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(blobs) {
    LinkDriver();
    const uint32_t n = options.quick ? 10 : 100;
    const uint32_t patches = options.quick ? 10 : 50;
    const std::string ours = options.workDir + "/bench_blobs.qvl";
    const std::string theirs = options.workDir + "/bench_blobs.sqlite";
    const bench::sqlite::Settings full;
    std::vector<std::string> bodies;
    for (uint32_t i = 0; i < n; ++i) bodies.push_back(Value(kBlobSize, i));

    auto d = Fresh(ours, true);
    // A program writes the BLOB through its operations: one write of the whole contents.
    const auto setBlob = [&](const std::string& body) {
        Orv_PushString(body.data(), static_cast<uint32_t>(body.size()));
        orv::Call(*d, OP_BLOB_WRITE, {1, 0, static_cast<int32_t>(body.size() - 1)});
    };
    int32_t first = 0;
    bench::Stopwatch w;
    for (uint32_t i = 0; i < n; ++i) {
        setBlob(bodies[i]);
        orv::Call(*d, OP_ADD);
        if (Failed("add")) return;
        if (i == 0) first = orv::Call(*d, OP_POINTER);
    }
    const double written = w.Seconds();
    const double baseWritten = bench::sqlite::InsertBlobs(theirs, n, kBlobSize, full);
    const std::string count = std::to_string(n) + " BLOBs of 1 MB";
    report.Add({"1 MB BLOBs added, each committed", "MB/s", Rate(n, written), Rate(n, baseWritten),
                "SQLite autocommit", true, 1.0, count});
    report.Add({"file size for the same BLOBs", "KiB", bench::sqlite::FileSize(ours) / 1024.0,
                bench::sqlite::FileSize(theirs) / 1024.0, "SQLite file", false, 1.0, count});

    uint32_t wrong = 0;
    w = bench::Stopwatch();
    for (uint32_t i = 0; i < n; ++i) {
        orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i)});
        orv::Call(*d, OP_BLOB_READ, {1, 0, static_cast<int32_t>(kBlobSize - 1)});
        TempStr s = Orv_PopTemp();
        wrong += Orv_ERRORCODE() != 0 || s.length != kBlobSize ||
                 std::memcmp(s.text, bodies[i].data(), 64) != 0;
        Orv_freestr(&s);
    }
    const double read = w.Seconds();
    const double baseRead = std::min(bench::sqlite::ReadBlobs(theirs, n, full, false),
                                     bench::sqlite::ReadBlobs(theirs, n, full, true));
    if (wrong != 0) std::fprintf(stderr, "bench blobs: %u reads wrong\n", wrong);
    report.Add({"1 MB BLOBs read back whole", "MB/s", wrong ? 0 : Rate(n, read), Rate(n, baseRead),
                "SQLite select or blob_read", true, 1.0, count + ", each read its own operation"});

    w = bench::Stopwatch();
    for (uint32_t i = 0; i < patches; ++i) {
        orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i % n)});
        const char byte = static_cast<char>('A' + i % 26);
        const int32_t at = static_cast<int32_t>((i * 7919u) % kBlobSize);
        Orv_PushString(&byte, 1);
        orv::Call(*d, OP_BLOB_WRITE, {1, at, at});
        orv::Call(*d, OP_PUT);
        if (Failed("put")) return;
    }
    const double patched = w.Seconds();
    const double basePatched = bench::sqlite::PatchBlobs(theirs, n, patches, kBlobSize, full);
    report.Add({"put changing one byte of a 1 MB BLOB", "puts/s", Rate(patches, patched),
                Rate(patches, basePatched), "SQLite blob_write", true, 1.0,
                std::to_string(patches) + " puts, each committed; ours reads the record first"});
    orv::Call(*d, OP_CLOSE);
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
