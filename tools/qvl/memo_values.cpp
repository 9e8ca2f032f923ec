/*
 * Puts a data record's memos together from the chunk records a caller's source supplies, and turns
 * bytes into Base64 text. ReadMemos appends each chunk to the memo its key names without sorting,
 * so the result depends on the source keeping key order.
 */
#include "tools/qvl/memo_values.h"

#include "host/file_decl.h"
#include "tables/record_kinds.h"

namespace qvl::tool {

std::vector<Bytes> ReadMemos(const RecordSource& records, uint32_t table, uint32_t recno,
                             const Definition& d) {
    std::vector<Bytes> out(d.memos.size());
    if (d.memos.empty()) return out;
    Bytes prefix = TablePrefix(table, tables::kKindMemoChunk);
    // Lengthened to take the record number, so the source hands over only this record's chunks.
    prefix.resize(tables::kChunkPrefixLength);
    tables::PutBE32(prefix.data() + tables::kTablePrefix, recno);
    records(prefix, [&](const Rec& r) {
        if (r.keyLength != tables::kChunkKeyLength) return true;
        const uint32_t memo = r.Key()[9];
        if (memo >= d.memos.size()) return true;
        const uint8_t* p = r.Data();
        uint32_t n = r.DataLength();
        const bool blob = (d.memos[memo].flags & MEMO_BLOB) != 0;
        const uint32_t sequence = (uint32_t{r.Key()[10]} << 8) | r.Key()[11];
        // Chunk 0 of a BLOB is stripped of its total; one too short to hold it adds nothing.
        if (blob && sequence == 0) {
            if (n < tables::kBlobTotalBytes) return true;
            p += tables::kBlobTotalBytes;
            n -= tables::kBlobTotalBytes;
        }
        out[memo].insert(out[memo].end(), p, p + n);
        return true;
    });
    return out;
}

std::string Base64(const Bytes& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    o.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        o += kDigits[v >> 18];
        o += kDigits[(v >> 12) & 63];
        o += kDigits[(v >> 6) & 63];
        o += kDigits[v & 63];
    }
    // One left-over byte gives two digits and two signs of padding, two bytes give three digits
    // and one: 0x4D alone becomes TQ==.
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
        o += kDigits[v >> 18];
        o += kDigits[(v >> 12) & 63];
        o += two ? kDigits[(v >> 6) & 63] : '=';
        o += '=';
    }
    return o;
}

}  // namespace qvl::tool
