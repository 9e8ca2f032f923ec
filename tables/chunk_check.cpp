// The table check's part for memo chunks: what Visit keeps of each chunk, and the invariants
// checked once the table's definition is known.
#include <algorithm>
#include <string>

#include "host/file_decl.h"
#include "tables/record_kinds.h"
#include "tables/table_check.h"

namespace qvl::tables {

// Only the key's length is judged here, since the table's definition may not be known yet. A key
// of another length is reported and dropped, so the later checks never see its chunk.
void TableCheck::VisitChunk(const RecordBytes& r, const Place& at, TableSeen& ts) {
    const uint8_t* k = r.Key();
    if (r.keyLength != kChunkKeyLength) {
        Report(at, {}, "memo chunk key of " + std::to_string(r.keyLength) + " bytes, not 12");
        return;
    }
    ChunkSeen c;
    // The key holds record, memo and sequence high byte first, so byte order is also numeric
    // order: bytes 10 and 11 of 01 02 give sequence 258.
    c.record = GetBE32(k + 5);
    c.memo = k[9];
    c.sequence = (uint32_t{k[10]} << 8) | k[11];
    c.bytes = r.DataLength();
    // Read from every chunk long enough, but it means something only in a BLOB's first chunk, the
    // one place CheckMemoChunks uses it.
    c.total = c.bytes >= kBlobTotalBytes ? GetLE32(r.Data()) : 0;
    c.at = at;
    ts.chunks.push_back(std::move(c));
}

// A group is a run of neighbours with equal record and memo, so ts.chunks must keep key order; a
// memo split into two runs would be checked as two.
void TableCheck::CheckChunks(const std::string& name, const Definition& d, const TableSeen& ts) {
    const std::vector<ChunkSeen>& all = ts.chunks;
    for (size_t i = 0; i < all.size();) {
        size_t j = i + 1;
        while (j < all.size() && all[j].record == all[i].record && all[j].memo == all[i].memo) ++j;
        CheckMemoChunks(name, d, &all[i], j - i, ts);
        i = j;
    }
}

// The chunks of one memo of one record, in sequence order.
void TableCheck::CheckMemoChunks(const std::string& name, const Definition& d, const ChunkSeen* c,
                                 size_t n, const TableSeen& ts) {
    const uint32_t record = c->record;
    const std::string memo = "memo " + std::to_string(c->memo);
    // The binary search needs recordNumbers in ascending order.
    if (!std::binary_search(ts.recordNumbers.begin(), ts.recordNumbers.end(), record)) {
        Report(c->at, name, std::to_string(n) + " chunks of " + memo + ", but no data record",
               record);
        return;
    }
    if (c->memo >= d.memos.size()) {
        Report(c->at, name,
               std::to_string(n) + " chunks of " + memo + ", which the definition lacks", record);
        return;
    }
    const MemoDef& m = d.memos[c->memo];
    const bool blob = (m.flags & MEMO_BLOB) != 0;
    uint64_t content = 0;
    for (size_t i = 0; i < n; ++i) {
        const ChunkSeen& ch = c[i];
        // Sequences 0, 1, 3 report chunk 2 as missing, placed at chunk 3. The check of this memo
        // then ends, as a sum over a gap would mislead.
        if (ch.sequence != i) {
            Report(ch.at, name, memo + ": chunk " + std::to_string(i) + " missing", record);
            return;
        }
        const uint32_t extra = blob && i == 0 ? kBlobTotalBytes : 0;
        const uint32_t most = blob ? kBlobChunkBytes : kMemoChunkBytes;
        // The first test also keeps the unsigned subtraction from wrapping; a BLOB's first chunk
        // holding just its total counts as 0 bytes.
        if (ch.bytes <= extra || ch.bytes - extra > most) {
            Report(ch.at, name,
                   memo + ": chunk " + std::to_string(i) + " holds " +
                       std::to_string(ch.bytes - std::min(ch.bytes, extra)) +
                       " bytes, outside 1.." + std::to_string(most),
                   record);
            return;
        }
        content += ch.bytes - extra;
    }
    // The loop has shown that the first chunk exceeds kBlobTotalBytes, so its total was really
    // read.
    if (blob && c->total != content)
        Report(c->at, name,
               memo + ": the BLOB's stored total is " + std::to_string(c->total) +
                   ", its chunks hold " + std::to_string(content) + " bytes",
               record);
    // The declared size is only an upper limit here; shorter content passes.
    if (!blob && content > m.size)
        Report(c->at, name,
               memo + ": " + std::to_string(content) + " bytes stored, its size is " +
                   std::to_string(m.size),
               record);
}

}  // namespace qvl::tables
