// The table layer's check of a file: the meaning of the records the tree checker
// (engine/tree_check.h) visits in key order. The suite runs it on the file a process holds
// (CheckFile), qvl check on the file as stored; both report through the same findings.
//
// Invariants: every record has a known kind and the key and data sizes of its kind; every
// table's records have a name record and every name a table; the definition blocks 0..n are
// complete and parse (within the limits of 240 keys and 255 memos, its version saying whether a
// memo is a BLOB); the statistics records exist for the data and each stored key, and for
// nothing else, and their counts equal the records; the collation record's key ends in 01; data
// records have the stored record length; table and record numbers never exceed the number
// counter and no number serves two tables or records; key entries agree with the data records
// (tables/key_check.h); the transaction marker holds a transaction number and a control file
// name with its terminating zero; every memo chunk belongs to a data record and to a memo the
// definition declares, the chunks of a memo run from sequence 0 without gaps, each within its
// size limit, a memo holds no more than its declared size and a BLOB's stored total equals the
// bytes of its chunks.
//
// Further checks of one table (its key entries against its data records, its memo chunks) keep
// what they need of the table's records in TableSeen while Visit runs (a table's key entries
// come before its data records, and its definition after both, in key order) and report in
// CheckTable, where the parsed definition and the statistics are at hand. A finding names its
// table (Finding::table) and, where one applies, its record number (Finding::record).
//
// Thread-safety: one thread; a TableCheck is used for one walk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/tree_check.h"
#include "tables/key_check.h"
#include "tables/stored_definition.h"

namespace qvl {
struct StoreFile;
}

namespace qvl::tables {

// Where a record was met, for the finding that names it.
struct Place {
    int32_t page = -1;
    std::string key;
};

class TableCheck {
  public:
    TableCheck(uint32_t numberCounter, FindingSink sink);

    // Each leaf record of the file, in key order, with its page.
    void Visit(const RecordBytes& r, int32_t page);
    // After the last record: the findings that need the whole file.
    void Finish();

  private:
    struct StatRecord {
        uint32_t count = 0;
        uint32_t second = 0;  // a key's pending-build mark; the data's table flags
        bool wellFormed = true;
        Place at;
    };
    // One memo chunk as the walk met it.
    struct ChunkSeen {
        uint32_t record = 0;
        uint32_t memo = 0;
        uint32_t sequence = 0;
        uint32_t bytes = 0;  // data bytes
        uint32_t total = 0;  // the first four data bytes (a BLOB's total in its chunk 0)
        Place at;
    };
    // What the walk saw of one table number.
    struct TableSeen {
        uint32_t dataRecords = 0;
        std::vector<uint32_t> recordNumbers;       // ascending (key order)
        std::vector<ChunkSeen> chunks;             // in key order
        std::map<uint32_t, uint32_t> dataLengths;  // data length -> records
        std::map<uint32_t, Place> firstWithLength;
        std::map<uint8_t, uint32_t> keyEntries;  // key number -> entries
        std::map<uint8_t, StatRecord> stats;     // subject -> record
        std::map<uint32_t, std::vector<uint8_t>> definitionBlocks;
        KeysSeen keys;  // entries and data records, for the key check
        uint32_t records = 0;
        Place first;
    };
    struct NameSeen {
        std::string name;
        uint32_t number = 0;
        Place at;
    };
    struct Owner {
        uint32_t table;
        bool isTable;  // the number is the table's own, not one of its records'
    };

    void Report(const Place& at, const std::string& table, std::string text, uint32_t record = 0);
    void CheckMarker(const RecordBytes& r, const Place& at);
    void Number(uint32_t n, uint32_t table, const Place& at, const char* what);
    void CheckTable(const std::string& name, uint32_t t, const TableSeen& ts);
    // The memo chunks (tables/chunk_check.cpp).
    void VisitChunk(const RecordBytes& r, const Place& at, TableSeen& ts);
    void CheckChunks(const std::string& name, const Definition& d, const TableSeen& ts);
    void CheckMemoChunks(const std::string& name, const Definition& d, const ChunkSeen* c, size_t n,
                         const TableSeen& ts);

    uint32_t counter_;
    FindingSink sink_;
    std::vector<NameSeen> names_;
    std::map<uint32_t, TableSeen> tables_;
    std::unordered_map<uint32_t, Owner> owners_;
};

// The whole check of a file as this process holds it: the tree (CheckTree) and, when the tree
// could be read whole, its tables. Returns the findings in order, formatted (FormatFinding);
// empty when the file is sound. Reads every page (and may therefore evict clean pages).
std::vector<std::string> CheckFile(StoreFile& file);

}  // namespace qvl::tables
