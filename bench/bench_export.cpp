// qvl export against loading the same rows into SQLite from CSV with the sqlite3 shell's
// .import, both run as programs side by side:
//   export_sqlite: a table of 1,000,000 records of 100 bytes (an INT32 and 96 letters) exported
//     by `qvl export --to sqlite`, against `sqlite3` creating the same table (recno INTEGER
//     PRIMARY KEY, ID INTEGER, DATA TEXT) and importing the same rows from a CSV file; records
//     per second of each, in rounds, the sides taking turns;
//   export_memory: the peak resident memory of qvl exporting that table, to SQLite and as a
//     PostgreSQL script, against exporting a tenth of it: an export streams its records, so
//     its memory does not grow with the table.
// POSIX only: both sides are child processes, timed from their start to their end; their peak
// memory is read from the system while they run.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace qvl {
namespace {

#if !defined(_WIN32)

constexpr uint32_t kTextSize = 96;  // with the INT32, 100 bytes a record

// Letters of record i, the same on both sides.
void Letters(uint32_t i, char* out) {
    for (uint32_t j = 0; j < kTextSize; ++j) out[j] = static_cast<char>('a' + (i * 7 + j) % 26);
}

// The table of n records through the driver's entry in one transaction, and the same rows as
// CSV (recno,ID,DATA) for the shell. False when the driver failed.
bool MakeTable(const std::string& file, const std::string& csv, uint32_t n) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    auto d = orv::FileBuilder((file + "\\!T").c_str())
                 .Attributes(FILE_ATTR_CREATE)
                 .Field("T:ID", TYPE_INT32)
                 .Text("T:DATA", kTextSize)
                 .Build();
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {0x42});
    if (Orv_ERRORCODE() != 0) return false;
    const uint32_t idAt = d->field("T:ID")->offset, dataAt = d->field("T:DATA")->offset;
    std::ofstream out(csv, std::ios::binary);
    std::string line;
    char text[kTextSize];
    orv::Call(*d, OP_LOGOUT);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t id = static_cast<int32_t>(i);
        std::memcpy(d->record() + idAt, &id, sizeof id);
        Letters(i, text);
        std::memcpy(d->record() + dataAt, text, kTextSize);
        orv::Call(*d, OP_ADD);
        if (Orv_ERRORCODE() != 0) return false;
        line = std::to_string(orv::Call(*d, OP_POINTER)) + "," + std::to_string(i) + ",";
        line.append(text, kTextSize);
        line += '\n';
        out << line;
    }
    orv::Call(*d, OP_COMMIT);
    orv::Call(*d, OP_CLOSE);
    return Orv_ERRORCODE() == 0 && out.good();
}

struct Run {
    double seconds = -1;  // -1: the program failed
    uint64_t peakKiB = 0;
};

// Runs a program with its standard input from `input` (or the null device) and its output to
// the null device; its time and peak resident memory.
Run Spawn(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
    Run r;
    pid_t pid = 0;
    bench::Stopwatch w;
    const int e = posix_spawn(&pid, argv[0], &io, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&io);
    if (e != 0) return r;
    // The child's own high-water mark, read while it runs (the system's figure at its end
    // would count the memory of this program, which it began as): monotonic, so the last
    // reading misses at most the last few milliseconds.
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    int code = 0;
    for (;;) {
        std::ifstream in(status);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) r.peakKiB = std::stoull(line.substr(6));
        const pid_t done = waitpid(pid, &code, WNOHANG);
        if (done == pid) break;
        if (done < 0) return Run{};
        usleep(5000);
    }
    if (!WIFEXITED(code) || WEXITSTATUS(code) != 0) return Run{};
    r.seconds = w.Seconds();
    return r;
}

std::string BinDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string Sqlite3Shell() {
    for (const char* p : {"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"})
        if (access(p, X_OK) == 0) return p;
    return std::string();
}

double Rate(uint32_t n, const Run& r) {
    return r.seconds > 0 ? n / r.seconds : 0;
}

QVL_BENCH(export_sqlite) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 20000 : 1000000;
    const std::string file = options.workDir + "/bench_export.qvl";
    const std::string csv = options.workDir + "/bench_export.csv";
    const std::string ours = options.workDir + "/bench_export_ours.db";
    const std::string theirs = options.workDir + "/bench_export_sqlite3.db";
    const std::string script = options.workDir + "/bench_export_import.sql";
    const std::string qvl = BinDir() + "/qvl", shell = Sqlite3Shell();
    if (!MakeTable(file, csv, n)) {
        std::fprintf(stderr, "bench export: cannot write the table\n");
        return;
    }
    {
        std::ofstream s(script);
        s << "CREATE TABLE t (recno INTEGER PRIMARY KEY, ID INTEGER, DATA TEXT);\n"
             ".mode csv\n.import "
          << csv << " t\n";
    }
    bench::Rounds rounds;
    Run last;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        last = Spawn({qvl, "export", file, "--to", "sqlite", ours, "--replace"});
        std::error_code ec;
        std::filesystem::remove(theirs, ec);
        const Run theirRun = shell.empty() ? Run{} : Spawn({shell, theirs}, script);
        rounds.Add(Rate(n, last), Rate(n, theirRun));
    }
    const std::string count = std::to_string(n) + " records of 100 bytes";
    report.Add(bench::Summarise(
        {"qvl export --to sqlite", "records/s", 0, 0, "sqlite3 .import of CSV", true, 1 / 1.5,
         count +
             (shell.empty() ? "; no sqlite3 shell here" : "; both as programs, one transaction")},
        rounds));

    // Memory: the same export of a tenth of the table is the baseline; an export that streams
    // needs no more for ten times the records.
    const std::string small = options.workDir + "/bench_export_small.qvl";
    const std::string smallCsv = options.workDir + "/bench_export_small.csv";
    if (!MakeTable(small, smallCsv, n / 10)) return;
    const Run smallSqlite = Spawn({qvl, "export", small, "--to", "sqlite", ours, "--replace"});
    report.Add({"qvl export --to sqlite, peak memory", "KiB", static_cast<double>(last.peakKiB),
                static_cast<double>(smallSqlite.peakKiB), "a tenth of the records", false, 0.8,
                count + " against " + std::to_string(n / 10)});
    const Run pgBig = Spawn({qvl, "export", file, "--to", "postgres"});
    const Run pgSmall = Spawn({qvl, "export", small, "--to", "postgres"});
    report.Add({"qvl export --to postgres, peak memory", "KiB", static_cast<double>(pgBig.peakKiB),
                static_cast<double>(pgSmall.peakKiB), "a tenth of the records", false, 0.8,
                count + " against " + std::to_string(n / 10) + ", the script to /dev/null"});
    for (const std::string& f : {file, csv, ours, theirs, script, small, smallCsv})
        std::filesystem::remove(f);
}

#endif

}  // namespace
}  // namespace qvl
