// External sort of fixed-size items: the key build's way to get every record's entry in key
// order with bounded memory.
//
// Items are byte strings of one size, compared bytewise (unsigned) over their whole length, so
// a key entry (value followed by its big-endian record number) sorts by value, then by record.
// Added items are copied into a slab; when the current run holds about kRunBytes of items, the
// slab is sorted (short items in place by a radix sort on their bytes, longer ones through
// their positions, compared word by word) and its items are written in order into the spill
// stream as one run (its byte count, then its items). At the end the runs are merged through a
// binary min-heap of run readers. When every item fits into one run, no stream and no file
// exist and the items come straight out of the sorted slab.
//
// The spill stream keeps its first kSpillMemoryBytes in memory; beyond that it moves to a
// temporary file made by the platform's temporary-file service (exclusive creation, owner-only,
// deleted when the sort is destroyed). Writes go through a 16 KB buffer. Every write and read
// error of the stream is remembered: FinishInput reports a write error, Next stops at a read
// error and Failed() then tells it from the end of the items.
//
// Thread-safety: none; one sort belongs to one build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvl::platform {
class File;
}

namespace qvl {

class ExternalSort {
  public:
    static constexpr uint32_t kRunBytes = 1000000;
    static constexpr uint32_t kSpillMemoryBytes = 16384;
    static constexpr uint32_t kWriteBufferBytes = 16384;
    static constexpr uint32_t kReaderBufferBytes = 16384;

    // What FinishInput reports.
    static constexpr int kReady = 0;
    static constexpr int kTooManyRuns = 1;
    static constexpr int kSpillFailed = 2;

    // REQUIRES: itemSize >= 1. runBytes is the run size threshold (tests make it small).
    explicit ExternalSort(uint32_t itemSize, uint32_t runBytes = kRunBytes);
    ~ExternalSort();
    ExternalSort(const ExternalSort&) = delete;
    ExternalSort& operator=(const ExternalSort&) = delete;

    // Copies itemSize bytes. REQUIRES: FinishInput not yet called.
    void Add(const uint8_t* item);
    // Ends the input: 0 ready, 1 too many runs, 2 the spill stream failed (a write error, or
    // the temporary file could not be made). After a failure Next delivers nothing.
    int FinishInput();
    // The next item in ascending order (valid until the next call), or null at the end and
    // after a failure. REQUIRES: FinishInput called.
    const uint8_t* Next();
    // True when the spill stream failed (write, read or create); the items delivered are then
    // incomplete.
    bool Failed() const;
    // The operating system's error number of the stream's first failure (0: none, or a
    // failure the system did not name).
    int OsError() const;
    // True once a temporary file exists; its name (empty without one).
    bool HasFile() const;
    const std::string& FileName() const;
    // Runs written to the spill stream so far.
    uint32_t Runs() const { return runs_; }

  private:
    class SpillStream;
    struct Source;

    const uint8_t* Item(uint32_t slot) const { return slab_.data() + size_t(slot) * itemSize_; }
    void SortRun();
    const uint8_t* Sorted(uint32_t k) const;  // the run's k-th item in order, once sorted
    void FlushRun();
    bool Prime(Source& s);
    bool SourceLess(uint32_t a, uint32_t b) const;
    void PushSource(uint32_t index);
    void ReplaceTopSource(uint32_t index);

    uint32_t itemSize_;
    uint32_t runBytes_;
    std::vector<uint8_t> slab_;    // the current run's items
    std::vector<uint32_t> order_;  // slab slots in item order, when not sorted in place
    std::vector<uint32_t> heap_;   // while merging: source indexes
    uint32_t count_ = 0;           // items in the slab
    uint32_t delivered_ = 0;       // items of the sorted slab handed out by Next
    uint32_t runs_ = 0;
    bool finished_ = false;
    bool merging_ = false;
    bool failed_ = false;
    std::unique_ptr<SpillStream> spill_;
    std::vector<Source> sources_;
    std::vector<uint8_t> out_;  // the item Next handed out while merging
};

}  // namespace qvl
