// The benchmark harness: every comparison of the bench program registers itself
// here and reports figures for our side and for a baseline measured in the same
// run (SQLite, memcpy, ...). The program prints one table of ratios and a JSON
// summary. Figures are never asserted: speed is read, not tested.
//
// A comparison is a function run once per program start:
//   QVL_BENCH(rle_decompress) { ... report.Add({...}); }
// It reads the options (quick mode shrinks sizes) and measures with Stopwatch
// or MeasureRate. Not thread-safe; comparisons run one after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qvl {
struct StoreFile;
}

namespace qvl::bench {

struct Options {
    bool quick = false;
    std::string workDir;  // a directory on a real disk for files of the benchmarks
    std::string filter;   // run only comparisons whose name contains this text
};

// One line of the table. `ours` and `baseline` are in `unit`; when
// higherIsBetter the ratio is ours / baseline, otherwise baseline / ours, so a
// ratio of 1.0 or more always means "at least as good as the baseline".
struct Figure {
    std::string name;
    std::string unit;
    double ours = 0;
    double baseline = 0;
    std::string baselineName;
    bool higherIsBetter = true;
    double goal = 1.0;  // the ratio this figure should reach
    std::string note;
    // Set by Summarise for a comparison measured in rounds: the median ratio of the rounds
    // and the lowest and highest (ours and baseline then hold the median rates).
    uint32_t rounds = 0;
    double median = 0, low = 0, high = 0;
};

// Every comparison with SQLite runs as this many rounds, the two sides taking turns, so that
// both meet the same disk and machine; the table shows the median ratio and its range.
constexpr uint32_t kRounds = 5;

// The figures of both sides, one per round, in the figure's unit.
struct Rounds {
    std::vector<double> ours, baseline;
    void Add(double o, double b) {
        ours.push_back(o);
        baseline.push_back(b);
    }
};
// Fills f.ours and f.baseline with the median figures of the rounds and f.median, f.low and
// f.high with the median and the range of the ratios of the rounds (a round's ratio compares
// the two sides of that round); returns f.
Figure Summarise(Figure f, const Rounds& r);
// The ratio the table shows: the median of the rounds, else ours against the baseline
// (0 when a side was not measured).
double RatioOf(const Figure& f);

class Report {
  public:
    void Add(Figure f) { figures_.push_back(std::move(f)); }
    const std::vector<Figure>& figures() const { return figures_; }

  private:
    std::vector<Figure> figures_;
};

using BenchFn = void (*)(Report&, const Options&);

struct Registration {
    Registration(const char* name, BenchFn fn);
};
const std::vector<std::pair<std::string, BenchFn>>& Registered();

class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

// Runs fn repeatedly until at least minSeconds have passed and returns the
// best rate over the repetitions in units of `amount` per second.
double MeasureRate(double amount, const std::function<void()>& fn, double minSeconds = 0.3);

// The key of data record n of table 1, as the table layer stores it
// (tables::kDataKeyLength bytes: table number, record kind, record number).
void MakeDataKey(uint32_t n, uint8_t* key);

// A data file of the engine as our side of a comparison holds it: opened shared for reading and
// writing (created when missing); released and closed when it goes.
struct StoreFileCloser {
    void operator()(StoreFile* f) const;
};
using SharedStoreFile = std::unique_ptr<StoreFile, StoreFileCloser>;
// Null when the file cannot be opened (the reason printed).
SharedStoreFile OpenSharedStoreFile(const std::string& path);

// The text as the inside of a JSON string: quotes and backslashes escaped.
std::string JsonEscape(const std::string& s);

// Keeps the optimiser from dropping a computed value.
void DoNotOptimize(const void* p);

// A platform for our side of a comparison: it counts the flushes and the reads of every file
// opened through it and, with skipFlushes set, returns from flushes at once without waiting
// for the device (to match a baseline that runs with synchronous=OFF). Install it with
// platform::ScopedInstall before the files are opened; it must outlive those files.
class FlushPlatform : public platform::PlatformWrapper {
  public:
    explicit FlushPlatform(bool skipFlushes)
        : platform::PlatformWrapper(platform::Os()), skip_(skipFlushes) {}
    uint64_t flushes() const { return flushes_; }
    // Our commit flushes a fixed number of times (log, switch, home, drop), so the flushes of
    // a run tell how many commits it made.
    static constexpr uint32_t kFlushesPerCommit = 4;
    uint64_t reads() const { return reads_; }

  protected:
    std::unique_ptr<platform::File> WrapFile(const std::string& path, uint32_t mode,
                                             platform::OpenDisposition disposition,
                                             std::unique_ptr<platform::File> f) override;

  private:
    bool skip_;
    uint64_t flushes_ = 0;
    uint64_t reads_ = 0;
};

}  // namespace qvl::bench

#define QVL_BENCH(name)                                                                \
    static void qvl_bench_##name(::qvl::bench::Report&, const ::qvl::bench::Options&); \
    static ::qvl::bench::Registration qvl_bench_reg_##name(#name, &qvl_bench_##name);  \
    static void qvl_bench_##name([[maybe_unused]] ::qvl::bench::Report& report,        \
                                 [[maybe_unused]] const ::qvl::bench::Options& options)
