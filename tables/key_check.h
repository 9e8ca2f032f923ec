// The check of a table's key entries against its data records, part of the table check
// (tables/table_check.h): every non-blank record below a key's pending-build mark has exactly
// one entry, holding the encoded value of the record's image; no entry below the mark lacks its
// record; an entry has the key's length; the count of the key's statistics record is the number
// of its entries. Records and entries from the mark on wait for a build and are not held to the
// first two. Dynamic indexes live in a program's memory, never in the file.
//
// The values are encoded by the table layer's own encoding, with the table's collation data and
// OEM setting from its collation record. The walk keeps a table's entries and data records
// until its definition has been read (it comes after both in key order), so the check holds
// the table's records in memory while it runs.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/tree_check.h"
#include "tables/stored_definition.h"

namespace qvl::tables {

// What the walk saw of one table's keys and data records.
struct KeysSeen {
    struct Entry {
        std::vector<uint8_t> key;
        uint32_t record = 0;  // native, from the entry's last 4 bytes
        int32_t page = -1;
    };
    struct Data {
        uint32_t record = 0;  // native
        int32_t page = -1;
        std::vector<uint8_t> image;  // as stored
    };
    std::map<uint8_t, std::vector<Entry>> entries;  // key number -> entries in key order
    std::vector<Data> data;                         // in record order
    bool hasCollation = false;
    bool oem = false;
    std::vector<uint8_t> collation;

    void AddEntry(const RecordBytes& r, int32_t page);
    void AddData(const RecordBytes& r, int32_t page);
    void SetCollation(const RecordBytes& r);
};

// The statistics record of one key.
struct KeyStatistics {
    bool present = false;
    uint32_t count = 0;
    uint32_t mark = 0;
    int32_t page = -1;
};

void CheckKeyEntries(const std::string& tableName, uint32_t table, const Definition& d,
                     const KeysSeen& seen, const std::map<uint8_t, KeyStatistics>& statistics,
                     const FindingSink& sink);

}  // namespace qvl::tables
