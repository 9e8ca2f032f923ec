// Table names and the multi-table file.
//
// A program addresses a table as "<operating-system file name>\!<table name>"; a name without
// "\!" addresses the table "UNNAMED". The file part gets the default extension ".QVL". A "\!"
// whose preceding text names an existing directory belongs to the path, not to the table.
//
// Table-name record: key 0xFE followed by the table name in upper case (no terminator); data
// the 4-byte table number, big-endian. Table-name records sort after every table record and
// before the one-byte transaction marker key 0xFF.
//
// Table numbers are handled in stored form: a uint32_t whose four bytes in memory are the
// big-endian key bytes (record_kinds.h converts).
//
// Thread-safety: none (inside the entry's locks).
#pragma once

#include <cstdint>
#include <string>

#include "host/runtime.h"

namespace qvl {
struct StoreFile;
struct Record;
}  // namespace qvl

namespace qvl::tables {

inline constexpr const char kUnnamedTable[] = "UNNAMED";
inline constexpr const char kDefaultExtension[] = ".QVL";
inline constexpr const char kTableSeparator[] = "\\!";

struct ParsedName {
    char file[kMaxPath] = {};  // the completed operating-system file name
    std::string table;         // upper case; "UNNAMED" when the name has no table part
    bool tableGiven = false;   // the name spells a table part (a "\!" that is not in the path)
    std::string filePart;      // the file part as written, before the default extension
};

// Splits a table name into file and table. Returns 0, or the result of the host's name check.
int32_t ParseTableName(const char* name, ParsedName& out);

// Upper-cases a table name in place with the host's character rules.
void UpperCaseName(std::string& name);

// The full name of an open table: the file name, and "\!" with the table unless it is UNNAMED.
std::string FullTableName(const ParsedName& name);

// True when `name` holds "\!" after its first character.
bool HasTableSeparator(const char* name, size_t from = 0);

// Looks the table up; on success stores its number (stored form) when tableStored is given and
// returns its name record (valid until the next engine call), else null.
Record* FindTable(StoreFile& f, const std::string& upperName, uint32_t* tableStored);

// Inserts the table-name record. REQUIRES: writer mode, the name is not present.
void InsertTableName(StoreFile& f, const std::string& upperName, uint32_t tableStored);

// The table name that follows `previous` (empty to start) in byte order, copied by its key
// length (a name is not terminated by what follows it). False when there is none.
bool NextTableName(StoreFile& f, const std::string& previous, std::string& next);

// True when the file holds at least one table-name record.
bool AnyTableLeft(StoreFile& f);

// Deletes every record whose key begins with the table number, from the last one backwards.
// The table-name record (which begins with 0xFE) is not among them. REQUIRES: writer mode.
void DeleteTableRecords(StoreFile& f, uint32_t tableStored);

}  // namespace qvl::tables
