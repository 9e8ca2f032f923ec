#include "engine/external_sort.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "platform/platform.h"

namespace qvl {

namespace {
constexpr uint32_t kMaxHeapItems = 0x3FFFFFE6u;
constexpr uint32_t kReserveAfter = 4096;  // items

int HostNumber(platform::OsError e) {
    return static_cast<int>(e);
}

uint32_t LoadBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The unsigned bytewise order of two items of n bytes, four bytes at a time (a word read in
// big-endian order compares as its bytes do).
inline bool ItemLess(const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (; n >= 4; a += 4, b += 4, n -= 4) {
        const uint32_t x = LoadBigEndian32(a), y = LoadBigEndian32(b);
        if (x != y) return x < y;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return *a < *b;
    return false;
}
}  // namespace

// The runs' stream: memory for its first bytes, then a temporary file. Written only at its end;
// read at any position once the input is finished.
class ExternalSort::SpillStream {
  public:
    ~SpillStream() = default;  // the File deletes the temporary file when it closes

    void Append(const uint8_t* p, uint32_t n) {
        if (failed_) return;
        if (!file_ && size_ + n <= kSpillMemoryBytes) {
            memory_.insert(memory_.end(), p, p + n);
            size_ += n;
            return;
        }
        if (!file_ && !MoveToFile()) return;
        while (n > 0) {
            const uint32_t take =
                std::min<uint32_t>(n, kWriteBufferBytes - uint32_t(buffer_.size()));
            buffer_.insert(buffer_.end(), p, p + take);
            p += take;
            n -= take;
            size_ += take;
            if (buffer_.size() == kWriteBufferBytes) FlushBuffer();
        }
    }

    // Forces buffered bytes to the file; false after any failure.
    bool Flush() {
        if (file_) FlushBuffer();
        return !failed_;
    }

    bool ReadAt(uint32_t offset, uint8_t* p, uint32_t n) {
        if (failed_) return false;
        if (uint64_t(offset) + n > size_) return Fail();
        if (!file_) {
            std::memcpy(p, memory_.data() + offset, n);
            return true;
        }
        if (!buffer_.empty() && !Flush()) return false;
        uint32_t got = 0;
        const platform::OsError e = file_->Read(offset, p, n, &got);
        if (e != platform::kOk || got != n)
            return Fail(HostNumber(e != platform::kOk ? e : platform::kErrReadFault));
        return true;
    }

    bool failed() const { return failed_; }
    int osError() const { return osError_; }
    bool hasFile() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

  private:
    bool Fail(int error = 0) {
        if (!failed_) osError_ = error;
        failed_ = true;
        return false;
    }

    bool MoveToFile() {
        const platform::OsError e = platform::Current().CreateTempFile(nullptr, &file_, &path_);
        if (e != platform::kOk) {
            file_.reset();
            return Fail(HostNumber(e));
        }
        fileEnd_ = 0;
        WriteFile(memory_.data(), uint32_t(memory_.size()));
        std::vector<uint8_t>().swap(memory_);
        buffer_.reserve(kWriteBufferBytes);
        return !failed_;
    }

    void FlushBuffer() {
        if (buffer_.empty()) return;
        WriteFile(buffer_.data(), uint32_t(buffer_.size()));
        buffer_.clear();
    }

    void WriteFile(const uint8_t* p, uint32_t n) {
        if (failed_ || n == 0) return;
        uint32_t written = 0;
        const platform::OsError e = file_->Write(fileEnd_, p, n, &written);
        if (e != platform::kOk || written != n) {
            Fail(HostNumber(e != platform::kOk ? e : platform::kErrDiskFull));
            return;
        }
        fileEnd_ += n;
    }

    std::vector<uint8_t> memory_;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<platform::File> file_;
    std::string path_;
    uint32_t size_ = 0;     // bytes appended
    uint32_t fileEnd_ = 0;  // bytes that reached the file
    bool failed_ = false;
    int osError_ = 0;
};

// A reader of one run while merging, with its current item.
struct ExternalSort::Source {
    uint32_t pos = 0;
    uint32_t end = 0;
    uint32_t bufferStart = 0;
    uint32_t bufferLength = 0;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> current;
};

ExternalSort::ExternalSort(uint32_t itemSize, uint32_t runBytes)
    : itemSize_(itemSize), runBytes_(runBytes) {}

ExternalSort::~ExternalSort() = default;

bool ExternalSort::SourceLess(uint32_t a, uint32_t b) const {
    return ItemLess(sources_[a].current.data(), sources_[b].current.data(), itemSize_);
}

// The binary min-heap of the merge's sources.
void ExternalSort::PushSource(uint32_t index) {
    size_t pos = heap_.size();
    heap_.push_back(index);
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (!SourceLess(index, heap_[parent])) break;
        heap_[pos] = heap_[parent];
        pos = parent;
    }
    heap_[pos] = index;
}

// Puts `index` at the top in place of the smallest source and lets it sink to its place.
void ExternalSort::ReplaceTopSource(uint32_t index) {
    const size_t n = heap_.size();
    size_t pos = 0;
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && SourceLess(heap_[child + 1], heap_[child])) ++child;
        if (!SourceLess(heap_[child], index)) break;
        heap_[pos] = heap_[child];
        pos = child;
    }
    heap_[pos] = index;
}

void ExternalSort::Add(const uint8_t* item) {
    if (count_ >= kMaxHeapItems || uint64_t(count_) * itemSize_ >= runBytes_) FlushRun();
    // A run that grows large gets one block for all of it instead of doubling through ever
    // larger ones: a block that large is mapped on its own and costs memory only where written.
    if (count_ == kReserveAfter && runBytes_ <= kRunBytes) slab_.reserve(runBytes_ + itemSize_);
    slab_.insert(slab_.end(), item, item + itemSize_);
    ++count_;
}

namespace {

// Items of up to this many bytes are sorted where they lie in the slab (a radix sort on their
// bytes); longer ones through an array of their positions.
constexpr uint32_t kInPlaceBytes = 24;

// Below this many items a bucket is sorted by comparisons.
constexpr uint32_t kRadixMinItems = 64;

// Sorts `count` items of N bytes that agree in their first `depth` bytes: bucket by bucket on
// the next byte, each item moved at once into its bucket's range (no second buffer), then
// every bucket on the byte after; small buckets by comparisons. `scratch` holds 512 counters
// per byte of an item (the counts and the fill positions of each depth), so that the recursion
// needs little stack.
template <uint32_t N>
void SortInPlace(uint8_t* slab, uint32_t count, uint32_t depth, uint32_t* scratch) {
    struct Item {
        uint8_t bytes[N];
    };
    static_assert(sizeof(Item) == N);
    Item* first = reinterpret_cast<Item*>(slab);
    for (;;) {
        if (count < 2 || depth >= N) return;
        if (count < kRadixMinItems) {
            std::sort(first, first + count,
                      [](const Item& a, const Item& b) { return ItemLess(a.bytes, b.bytes, N); });
            return;
        }
        uint32_t* counts = scratch + size_t(depth) * 512;
        uint32_t* next = counts + 256;
        std::fill(counts, counts + 256, 0u);
        for (uint32_t i = 0; i < count; ++i) ++counts[first[i].bytes[depth]];
        if (counts[first[0].bytes[depth]] == count) {
            ++depth;  // every item has this byte: sort on the next one
            continue;
        }
        uint32_t at = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            next[b] = at;
            at += counts[b];
        }
        uint32_t end = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            end += counts[b];
            while (next[b] < end) {
                Item& here = first[next[b]];
                const uint8_t d = here.bytes[depth];
                if (d == b) {
                    ++next[b];
                } else {
                    std::swap(here, first[next[d]]);
                    ++next[d];
                }
            }
        }
        uint32_t from = 0;
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t n = counts[b];
            if (n > 1) SortInPlace<N>(slab + size_t(from) * N, n, depth + 1, scratch);
            from += n;
        }
        return;
    }
}

template <uint32_t... N>
bool SortInPlaceBySize(uint32_t size, uint8_t* slab, uint32_t count,
                       std::integer_sequence<uint32_t, N...>) {
    if (size == 0 || size > sizeof...(N)) return false;
    std::vector<uint32_t> scratch(count >= kRadixMinItems ? size_t(size) * 512 : 0);
    return ((size == N + 1 ? (SortInPlace<N + 1>(slab, count, 0, scratch.data()), true) : false) ||
            ...);
}

}  // namespace

void ExternalSort::SortRun() {
    order_.clear();
    if (itemSize_ <= kInPlaceBytes &&
        SortInPlaceBySize(itemSize_, slab_.data(), count_,
                          std::make_integer_sequence<uint32_t, kInPlaceBytes>{}))
        return;
    order_.resize(count_);
    std::iota(order_.begin(), order_.end(), 0u);
    const uint8_t* slab = slab_.data();
    const uint32_t size = itemSize_;
    std::sort(order_.begin(), order_.end(), [slab, size](uint32_t a, uint32_t b) {
        return ItemLess(slab + size_t(a) * size, slab + size_t(b) * size, size);
    });
}

const uint8_t* ExternalSort::Sorted(uint32_t k) const {
    return Item(order_.empty() ? k : order_[k]);
}

void ExternalSort::FlushRun() {
    if (count_ == 0) return;
    if (!spill_) spill_ = std::make_unique<SpillStream>();
    SortRun();
    const uint32_t bytes = count_ * itemSize_;
    spill_->Append(reinterpret_cast<const uint8_t*>(&bytes), sizeof bytes);
    for (uint32_t k = 0; k < count_; ++k) spill_->Append(Sorted(k), itemSize_);
    slab_.clear();
    order_.clear();
    count_ = 0;
    ++runs_;
}

bool ExternalSort::Prime(Source& s) {
    if (s.pos >= s.end) return false;
    if (s.end - s.pos < itemSize_) {
        failed_ = true;  // a run whose length is no multiple of the item size
        return false;
    }
    s.current.resize(itemSize_);
    uint32_t copied = 0;
    while (copied < itemSize_) {
        if (s.pos < s.bufferStart || s.pos >= s.bufferStart + s.bufferLength) {
            const uint32_t length = std::min<uint32_t>(kReaderBufferBytes, s.end - s.pos);
            s.buffer.resize(kReaderBufferBytes);
            if (!spill_->ReadAt(s.pos, s.buffer.data(), length)) {
                failed_ = true;
                return false;
            }
            s.bufferStart = s.pos;
            s.bufferLength = length;
        }
        const uint32_t at = s.pos - s.bufferStart;
        const uint32_t take = std::min(itemSize_ - copied, s.bufferLength - at);
        std::memcpy(s.current.data() + copied, s.buffer.data() + at, take);
        copied += take;
        s.pos += take;
    }
    return true;
}

int ExternalSort::FinishInput() {
    finished_ = true;
    if (!spill_) {
        SortRun();
        return kReady;
    }
    FlushRun();
    if (runs_ > kMaxHeapItems) {
        failed_ = true;
        return kTooManyRuns;
    }
    if (!spill_->Flush()) {
        failed_ = true;
        return kSpillFailed;
    }
    std::vector<uint8_t>().swap(slab_);
    std::vector<uint32_t>().swap(order_);
    merging_ = true;
    sources_.resize(runs_);
    uint32_t pos = 0;
    for (uint32_t i = 0; i < runs_; ++i) {
        uint32_t bytes = 0;
        if (!spill_->ReadAt(pos, reinterpret_cast<uint8_t*>(&bytes), sizeof bytes)) {
            failed_ = true;
            return kSpillFailed;
        }
        Source& s = sources_[i];
        s.pos = pos + sizeof bytes;
        s.end = s.pos + bytes;
        pos = s.end;
        if (Prime(s)) PushSource(i);
        if (failed_) return kSpillFailed;
    }
    return kReady;
}

const uint8_t* ExternalSort::Next() {
    if (failed_) return nullptr;
    if (!merging_) return delivered_ < count_ ? Sorted(delivered_++) : nullptr;
    if (heap_.empty()) return nullptr;
    const uint32_t i = heap_[0];
    Source& s = sources_[i];
    out_.swap(s.current);
    if (Prime(s)) {
        ReplaceTopSource(i);
    } else {
        std::vector<uint8_t>().swap(s.buffer);
        heap_[0] = heap_.back();
        heap_.pop_back();
        if (!heap_.empty()) ReplaceTopSource(heap_[0]);
    }
    if (failed_) return nullptr;
    return out_.data();
}

bool ExternalSort::Failed() const {
    return failed_ || (spill_ && spill_->failed());
}

int ExternalSort::OsError() const {
    return spill_ ? spill_->osError() : 0;
}

bool ExternalSort::HasFile() const {
    return spill_ && spill_->hasFile();
}

const std::string& ExternalSort::FileName() const {
    static const std::string kNone;
    return spill_ ? spill_->path() : kNone;
}

}  // namespace qvl
