/*
 * Holds the list of comparisons, reduces their timings to figures, and gives our side its data
 * files and a platform that counts flushes and reads. Registrations fill the list before the
 * program walks it. A comparison gathers one pair of values per round; Summarise pairs them by
 * index and RatioOf reads the result. Throughout, a ratio of 0 stands for a side that was not
 * measured, never for a very slow one.
 */
#include "bench/harness.h"

#include <algorithm>
#include <cstdio>

#include "engine/lock_protocol.h"
#include "engine/store_file.h"
#include "tables/record_kinds.h"

namespace qvl::bench {

namespace {
std::vector<std::pair<std::string, BenchFn>>& Table() {
    // A local static is built on first use, so registrations from static initialisers in other
    // source files find a live table whatever order those files start in.
    static std::vector<std::pair<std::string, BenchFn>> table;
    return table;
}
volatile const void* g_sink;
}  // namespace

Registration::Registration(const char* name, BenchFn fn) {
    Table().emplace_back(name, fn);
}

const std::vector<std::pair<std::string, BenchFn>>& Registered() {
    return Table();
}

double MeasureRate(double amount, const std::function<void()>& fn, double minSeconds) {
    double best = 0;
    Stopwatch total;
    int rounds = 0;
    do {
        Stopwatch one;
        fn();
        double s = one.Seconds();
        // A run too short for the clock to see would divide by zero, so it is left out; if that
        // happens to every run the result is 0.
        if (s > 0) best = std::max(best, amount / s);
        ++rounds;
    } while (total.Seconds() < minSeconds || rounds < 3);
    return best;
}

namespace {
// Takes a copy because sorting the caller's vector would break the pairing of the two sides by
// round. The values 4, 1, 3, 2 give (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}
double OneRatio(double ours, double baseline, bool higherIsBetter) {
    if (ours <= 0 || baseline <= 0) return 0;
    // With 50 KiB for us and 100 KiB for the baseline, lower being better, this gives 2.0.
    return higherIsBetter ? ours / baseline : baseline / ours;
}
}  // namespace

Figure Summarise(Figure f, const Rounds& r) {
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size() && i < r.baseline.size(); ++i)
        ratios.push_back(OneRatio(r.ours[i], r.baseline[i], f.higherIsBetter));
    f.ours = Median(r.ours);
    f.baseline = Median(r.baseline);
    f.rounds = static_cast<uint32_t>(ratios.size());
    // One failed round voids the whole comparison. Since f.rounds stays above 0, RatioOf then
    // returns the zero median instead of forming a ratio from the medians set above.
    if (ratios.empty() || *std::min_element(ratios.begin(), ratios.end()) <= 0) {
        f.median = f.low = f.high = 0;  // a side failed in some round: not measured
        return f;
    }
    f.median = Median(ratios);
    f.low = *std::min_element(ratios.begin(), ratios.end());
    f.high = *std::max_element(ratios.begin(), ratios.end());
    return f;
}

double RatioOf(const Figure& f) {
    if (f.rounds > 0) return f.median;
    return OneRatio(f.ours, f.baseline, f.higherIsBetter);
}

void MakeDataKey(uint32_t n, uint8_t* key) {
    tables::PutTablePrefix(key, 1, tables::kKindData);
    tables::PutBE32(key + tables::kTablePrefix, n);
}

void StoreFileCloser::operator()(StoreFile* f) const {
    Release(*f);
    delete f;
}

SharedStoreFile OpenSharedStoreFile(const std::string& path) {
    constexpr uint32_t kSharedReadWriteCreate = 0x142;  // read/write, deny none, create
    std::unique_ptr<StoreFile> f = CreateStoreFile();
    if (OpenStoreFile(*f, path.c_str(), kSharedReadWriteCreate, nullptr) != 0) {
        std::fprintf(stderr, "bench: cannot open %s\n", path.c_str());
        return nullptr;
    }
    // Only a store that opened gets the deleter that calls Release; after a failed open the plain
    // unique_ptr just deletes the object.
    return SharedStoreFile(f.release());
}

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void DoNotOptimize(const void* p) {
    g_sink = p;
}

namespace {
class FlushFile : public platform::FileWrapper {
  public:
    FlushFile(std::unique_ptr<platform::File> target, bool skip, uint64_t* flushes, uint64_t* reads)
        : platform::FileWrapper(std::move(target)), skip_(skip), flushes_(flushes), reads_(reads) {}
    platform::OsError Flush() override {
        // Counted before the skip is decided, so skipped flushes show in the total too.
        ++*flushes_;
        return skip_ ? platform::kOk : target().Flush();
    }
    platform::OsError Read(uint32_t offset, void* buf, uint32_t len, uint32_t* got) override {
        // Counts calls, not bytes, and includes reads that fail.
        ++*reads_;
        return target().Read(offset, buf, len, got);
    }

  private:
    bool skip_;
    uint64_t* flushes_;
    uint64_t* reads_;
};
}  // namespace

std::unique_ptr<platform::File> FlushPlatform::WrapFile(const std::string&, uint32_t,
                                                        platform::OpenDisposition,
                                                        std::unique_ptr<platform::File> f) {
    return std::make_unique<FlushFile>(std::move(f), skip_, &flushes_, &reads_);
}

}  // namespace qvl::bench
