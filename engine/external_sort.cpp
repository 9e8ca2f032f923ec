#include "engine/external_sort.h"

#include <cstring>

#include "platform/platform.h"

namespace qvl {

namespace {
constexpr uint32_t kMaxHeapItems = 0x3FFFFFE6u;

int HostNumber(platform::OsError e) {
    return static_cast<int>(e);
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

bool ExternalSort::Less(uint32_t a, uint32_t b) const {
    return std::memcmp(Item(a), Item(b), itemSize_) < 0;
}

bool ExternalSort::SourceLess(uint32_t a, uint32_t b) const {
    return std::memcmp(sources_[a].current.data(), sources_[b].current.data(), itemSize_) < 0;
}

// The binary min-heap, shared by both phases through the comparison it is given.
namespace {
template <typename LessFn>
void SiftUp(std::vector<uint32_t>& heap, uint32_t value, LessFn less) {
    size_t pos = heap.size();
    heap.push_back(value);
    while (pos > 0) {
        const size_t parent = (pos - 1) / 2;
        if (!less(value, heap[parent])) break;
        heap[pos] = heap[parent];
        pos = parent;
    }
    heap[pos] = value;
}

template <typename LessFn>
uint32_t PopTop(std::vector<uint32_t>& heap, LessFn less) {
    const uint32_t top = heap[0];
    const uint32_t last = heap.back();
    heap.pop_back();
    const size_t n = heap.size();
    if (n == 0) return top;
    size_t pos = 0;
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && less(heap[child + 1], heap[child])) ++child;
        if (!less(heap[child], last)) break;
        heap[pos] = heap[child];
        pos = child;
    }
    heap[pos] = last;
    return top;
}
}  // namespace

void ExternalSort::Push(uint32_t slot) {
    SiftUp(heap_, slot, [this](uint32_t a, uint32_t b) { return Less(a, b); });
}

uint32_t ExternalSort::Pop() {
    return PopTop(heap_, [this](uint32_t a, uint32_t b) { return Less(a, b); });
}

void ExternalSort::PushSource(uint32_t index) {
    SiftUp(heap_, index, [this](uint32_t a, uint32_t b) { return SourceLess(a, b); });
}

uint32_t ExternalSort::PopSource() {
    return PopTop(heap_, [this](uint32_t a, uint32_t b) { return SourceLess(a, b); });
}

void ExternalSort::Add(const uint8_t* item) {
    if (count_ >= kMaxHeapItems || uint64_t(count_) * itemSize_ >= runBytes_) FlushRun();
    slab_.insert(slab_.end(), item, item + itemSize_);
    Push(count_++);
}

void ExternalSort::FlushRun() {
    if (heap_.empty()) return;
    if (!spill_) spill_ = std::make_unique<SpillStream>();
    const uint32_t bytes = count_ * itemSize_;
    spill_->Append(reinterpret_cast<const uint8_t*>(&bytes), sizeof bytes);
    while (!heap_.empty()) spill_->Append(Item(Pop()), itemSize_);
    slab_.clear();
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
    if (!spill_) return kReady;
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
    if (failed_ || heap_.empty()) return nullptr;
    if (!merging_) return Item(Pop());
    const uint32_t i = PopSource();
    Source& s = sources_[i];
    out_.swap(s.current);
    if (Prime(s))
        PushSource(i);
    else
        std::vector<uint8_t>().swap(s.buffer);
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
