/*
 * Checks the records of a store file in two phases. During the walk, Visit reports what is wrong
 * with a single record at once and files the rest under the table number that opens its key.
 * Finish then joins those collected facts with the name records, and CheckTable weighs each named
 * table's definition, statistics, key entries, chunks and record lengths against each other.
 * Finish must therefore run once, after the last record. Both phases share the map of number
 * owners and send their findings to one sink; CheckFile ties them to the tree walk.
 */
#include "tables/table_check.h"

#include <cstring>
#include <utility>

#include "engine/btree.h"
#include "engine/store_file.h"
#include "tables/record_kinds.h"

namespace qvl::tables {

TableCheck::TableCheck(uint32_t numberCounter, FindingSink sink)
    : counter_(numberCounter), sink_(std::move(sink)) {}

void TableCheck::Visit(const RecordBytes& r, int32_t page) {
    const uint8_t* k = r.Key();
    const uint32_t kl = r.keyLength;
    if (kl == 0) return;  // the empty-key record
    Place at{page, HexKey(k, kl)};
    // Name records and the marker are recognised by their first byte alone, before the key is read
    // as a table number, because they carry no table prefix.
    if (k[0] == kKindTableName) {
        if (kl == 1) {
            Report(at, {}, "record with the bare key FE");
            return;
        }
        if (r.DataLength() != 4) {
            Report(
                at, {},
                "table-name record holds " + std::to_string(r.DataLength()) + " data bytes, not 4");
            return;
        }
        // Keys starting with FE sort behind those of tables with ordinary numbers, so the name
        // arrives after the records it belongs to. It is only kept here, and Finish does the
        // matching.
        names_.push_back(
            {std::string(reinterpret_cast<const char*>(k) + 1, kl - 1), GetBE32(r.Data()), at});
        return;
    }
    if (k[0] == kKindTxnMarker) {
        if (kl != 1)
            Report(at, {}, "record with an unknown key form");
        else
            CheckMarker(r, at);
        return;
    }
    if (kl < kTablePrefix) {
        Report(at, {}, "record with an unknown key form");
        return;
    }
    const uint32_t t = GetBE32(k);
    TableSeen& ts = tables_[t];
    // Counted before the record's own shape is checked, so a table whose records are all malformed
    // still counts as having records, and Finish does not also call it empty.
    if (ts.records++ == 0) ts.first = at;
    const uint8_t kind = k[4];
    if (kind <= kHighestKeyKind) {
        ++ts.keyEntries[kind];
        ts.keys.AddEntry(r, page);
        return;
    }
    switch (kind) {
        case kKindData: {
            // A data record with a bad key leaves before it is counted. With 10 data records, one
            // of them with a 10-byte key, dataRecords ends at 9 and a statistics count of 10 is
            // reported as well.
            if (kl != kDataKeyLength) {
                Report(at, {}, "data record key of " + std::to_string(kl) + " bytes, not 9");
                return;
            }
            ++ts.dataRecords;
            ts.keys.AddData(r, page);
            ts.recordNumbers.push_back(GetBE32(k + 5));
            const uint32_t len = r.DataLength();
            // The right length is unknown until the definition is parsed, so each length keeps its
            // count and the first place it was met.
            if (ts.dataLengths[len]++ == 0) ts.firstWithLength[len] = at;
            Number(GetBE32(k + 5), t, at, "record");
            return;
        }
        case kKindStatistics: {
            if (kl != kStatisticsKeyLength) {
                Report(at, {}, "statistics record key of " + std::to_string(kl) + " bytes");
                return;
            }
            StatRecord s;
            s.at = at;
            s.wellFormed = r.DataLength() == kStatisticsDataLength;
            if (s.wellFormed) {
                s.count = GetLE32(r.Data());
                s.second = GetLE32(r.Data() + 4);
            }
            // Stored even when malformed, so that CheckTable does not also report it as missing;
            // wellFormed keeps its zero counts out of the comparisons.
            ts.stats[k[5]] = s;
            if (!s.wellFormed)
                Report(at, {},
                       "statistics record holds " + std::to_string(r.DataLength()) +
                           " data bytes, not 8");
            return;
        }
        case kKindDefinition:
            if (kl != kDefinitionKeyLength) {
                Report(at, {}, "definition block key of " + std::to_string(kl) + " bytes");
                return;
            }
            // The block number is stored low byte first: k[5] = 2 and k[6] = 1 give 258. In key
            // order block 256 (00 01) therefore comes before block 1 (01 00), and the map puts the
            // blocks back into numeric order.
            ts.definitionBlocks[k[5] | (uint32_t{k[6]} << 8)].assign(r.Data(),
                                                                     r.Data() + r.DataLength());
            return;
        case kKindCollation:
            if (kl != kCollationKeyLength || r.DataLength() != kCollationDataLength)
                Report(at, {}, "collation record of unexpected size");
            else if (k[5] != kCollationKeyByte)
                Report(at, {},
                       "collation record whose key ends in " + HexKey(k + 5, 1) + ", not " +
                           HexKey(&kCollationKeyByte, 1));
            else
                ts.keys.SetCollation(r);
            return;
        case kKindMemoChunk:
            VisitChunk(r, at, ts);
            return;
        default:
            Report(at, {}, "record of unknown kind " + std::to_string(kind));
    }
}

// The marker of a multi-file transaction: the transaction number (4 bytes) and the path of the
// transaction control file with its terminating zero, which recovery opens.
void TableCheck::CheckMarker(const RecordBytes& r, const Place& at) {
    const uint32_t n = r.DataLength();
    const uint8_t* d = r.Data();
    if (n < 5) {
        Report(at, {},
               "transaction marker holds " + std::to_string(n) +
                   " data bytes, too few for a transaction number and a control file name");
        return;
    }
    // The search skips the transaction number, whose bytes may themselves be zero. With n = 10 and
    // the zero at offset 7, the name is 3 bytes long and 10 - 1 - 7 = 2 bytes follow it; only a
    // zero at offset 9 passes.
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(d + 4, 0, n - 4));
    if (zero == nullptr)
        Report(at, {}, "transaction marker's control file name has no terminating zero");
    else if (zero == d + 4)
        Report(at, {}, "transaction marker names no control file");
    else if (zero != d + n - 1)
        Report(at, {},
               "transaction marker holds " + std::to_string(d + n - 1 - zero) +
                   " bytes after its control file name");
}

void TableCheck::Finish() {
    std::map<uint32_t, const NameSeen*> byNumber;
    for (const NameSeen& n : names_) {
        Number(n.number, n.number, n.at, "table");
        // The first name met keeps a shared number, and the table is checked once, under that
        // name. The pointers stay valid because names_ no longer grows.
        auto [it, fresh] = byNumber.emplace(n.number, &n);
        if (!fresh)
            Report(n.at, {},
                   "table " + n.name + " shares table number " + std::to_string(n.number) +
                       " with table " + it->second->name);
    }
    for (auto& [t, ts] : tables_) {
        auto named = byNumber.find(t);
        // Without a name the table gets one finding for all its records, and CheckTable is
        // skipped.
        if (named == byNumber.end()) {
            Report(ts.first, {},
                   std::to_string(ts.records) + " records of table number " + std::to_string(t) +
                       ", which has no name record");
            continue;
        }
        CheckTable(named->second->name, t, ts);
    }
    for (const NameSeen& n : names_)
        if (!tables_.count(n.number))
            Report(n.at, {},
                   "table " + n.name + " (number " + std::to_string(n.number) +
                       ") has no records: no definition, no statistics");
}

void TableCheck::Report(const Place& at, const std::string& table, std::string text,
                        uint32_t record) {
    Finding f;
    f.page = at.page;
    f.key = at.key;
    f.table = table;
    f.record = record;
    f.text = std::move(text);
    sink_(std::move(f));
}

// A table or record number: issued by the counter, and held by one owner only.
void TableCheck::Number(uint32_t n, uint32_t table, const Place& at, const char* what) {
    if (n > counter_)
        Report(at, {},
               std::string(what) + " number " + std::to_string(n) + " above the number counter " +
                   std::to_string(counter_));
    const bool isTable = std::string(what) == "table";
    // emplace leaves an earlier owner in place, so the later claimant is the one reported. If
    // table 3 has a record 7 and a name record then claims number 7, the finding reads "table
    // number 7 is also used by a record of table 3".
    auto [it, fresh] = owners_.emplace(n, Owner{table, isTable});
    // Two name records of one table are reported on their own.
    const bool sameTable = isTable && it->second.isTable && it->second.table == table;
    if (!fresh && !sameTable)
        Report(at, {},
               std::string(what) + " number " + std::to_string(n) + " is also used " +
                   (it->second.isTable ? "as the number of table " : "by a record of table ") +
                   std::to_string(it->second.table));
}

void TableCheck::CheckTable(const std::string& name, uint32_t t, const TableSeen& ts) {
    std::vector<std::vector<uint8_t>> blocks;
    uint32_t expect = 0;
    for (const auto& [n, bytes] : ts.definitionBlocks) {
        // Blocks are taken only up to the first gap: with 0, 1 and 3 present, block 2 is reported
        // missing and the parser gets 0 and 1. With no blocks at all the loop reports nothing and
        // the parser gets an empty list.
        if (n != expect) {
            Report(ts.first, name, "definition block " + std::to_string(expect) + " missing");
            break;
        }
        blocks.push_back(bytes);
        ++expect;
    }
    const Definition d = ParseDefinition(blocks);
    for (const std::string& p : d.problems) Report(ts.first, name, p);

    auto data = ts.stats.find(kSubjectData);
    if (data == ts.stats.end())
        Report(ts.first, name, "no statistics record for its data");
    else if (data->second.wellFormed && data->second.count != ts.dataRecords)
        Report(data->second.at, name,
               "statistics count " + std::to_string(data->second.count) + ", but " +
                   std::to_string(ts.dataRecords) + " data records");
    std::map<uint8_t, KeyStatistics> keyStatistics;
    for (size_t k = 0; k < d.keys.size() && k <= kHighestKeyKind; ++k) {
        // A dynamic index lives in a private store of the program, never in the file.
        if (d.keys[k].attributes & 0x40) continue;
        auto st = ts.stats.find(static_cast<uint8_t>(k));
        if (st == ts.stats.end()) {
            Report(ts.first, name, "no statistics record for key " + std::to_string(k));
            continue;
        }
        // A malformed record was already reported by Visit; its key is left out of the map, so the
        // key check gets no made-up zeros.
        if (st->second.wellFormed)
            keyStatistics[static_cast<uint8_t>(k)] = {true, st->second.count, st->second.second,
                                                      st->second.at.page};
    }
    if (d.problems.empty()) CheckKeyEntries(name, t, d, ts.keys, keyStatistics, sink_);
    // Statistics records belong to the data and to the keys the file keeps (a dynamic index
    // keeps its own in a private store of the program). A damaged definition already said so.
    for (const auto& [subject, st] : ts.stats) {
        if (subject == kSubjectData || !d.problems.empty()) continue;
        if (subject >= d.keyCount)
            Report(st.at, name,
                   "statistics record of subject " + std::to_string(subject) +
                       ", which is no key of the table");
        else if (subject < d.keys.size() && (d.keys[subject].attributes & 0x40))
            Report(st.at, name,
                   "statistics record of key " + std::to_string(subject) +
                       ", a dynamic index, which the file does not keep");
    }
    for (const auto& [kind, n] : ts.keyEntries)
        if (kind >= d.keys.size())
            Report(ts.first, name,
                   std::to_string(n) + " entries of key " + std::to_string(kind) +
                       ", which the definition lacks");
    if (d.problems.empty()) CheckChunks(name, d, ts);
    // One finding per wrong length, placed at its first record: with a record length of 40, 98
    // records of 40 bytes and 2 of 36 give a single finding, for the 2.
    if (d.problems.empty())
        for (const auto& [len, n] : ts.dataLengths)
            if (len != d.recordLength)
                Report(ts.firstWithLength.at(len), name,
                       std::to_string(n) + " data records of " + std::to_string(len) +
                           " bytes, the definition says " + std::to_string(d.recordLength));
}

std::vector<std::string> CheckFile(StoreFile& file) {
    std::vector<std::string> out;
    const FindingSink sink = [&](Finding f) { out.push_back(FormatFinding(f)); };
    // The number counter as the tree will see it: after the header refresh of its first read.
    TreeRefresh(file);
    TableCheck tables(NumberCounter(file.header), sink);
    // The tree's findings and those of Visit go into the same list as they arise, so they stand in
    // the order of the walk.
    const TreeStats st =
        CheckTree(file, sink, [&](const RecordBytes& r, int32_t page) { tables.Visit(r, page); });
    // After a partial walk, records that were merely not reached would look like missing
    // statistics, names or blocks. What Visit has reported by then is still returned.
    if (!st.incomplete) tables.Finish();
    return out;
}

}  // namespace qvl::tables
