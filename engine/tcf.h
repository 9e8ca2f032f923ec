// Transaction control files and the marker record of multi-file
// transactions.
//
// A transaction control file (TCF) is an ordinary engine file (same header,
// pages and commit log as a data file) whose records each have a 4-byte key,
// a transaction number as a 32-bit little-endian integer, and no data. A
// present record means that transaction has not passed its commit point.
//
// Every data file of a multi-file transaction carries one marker record:
// key = the single byte 0xFF; data = the transaction number (32-bit little-
// endian), then the TCF path and its terminating zero byte. The placeholder
// path "C:\quorVeL.TCF" stands for the default TCF of the data file's own
// directory: the data file's path up to and including its last separator,
// followed by "quorvel.tcf" (just "quorvel.tcf" when the path has none).
//
// Thread-safety: none; used from one operation at a time.
#pragma once

#include <cstdint>
#include <string>

namespace qvl {

struct Record;
struct StoreFile;

inline constexpr char kTcfPlaceholder[] = "C:\\quorVeL.TCF";
inline constexpr char kDefaultTcfName[] = "quorvel.tcf";
inline constexpr uint8_t kMarkerKey = 0xFF;
inline constexpr uint32_t kTcfPathMax = 260;

// Open modes: read/write deny none, created when missing (the transaction's
// own opens) and read-only deny none (recovery's question).
inline constexpr uint32_t kTcfUpdateMode = 0x142;
inline constexpr uint32_t kTcfCheckMode = 0x40;

// The default TCF of a data file. Both '\' and '/' count as separators.
std::string DefaultTcfPath(const std::string& dataPath);

// The TCF a marker's path names for the data file at dataPath.
std::string ResolveMarkerTcf(const std::string& markerPath, const std::string& dataPath);

// A new marker record (count 0) for transaction t naming tcfPath.
Record* NewMarkerRecord(uint32_t t, const char* tcfPath);

// Reads a marker: false when the record is too short to hold a number. A
// path without its terminator is taken up to the record's end.
bool ReadMarker(const Record& marker, uint32_t* t, std::string* tcfPath);

// The file's marker record, or null. REQUIRES: the file can be read.
Record* FindMarker(StoreFile& file);

// Records of a TCF. TcfInsert and TcfRemove require writer mode.
bool TcfHolds(StoreFile& tcf, uint32_t t);
void TcfInsert(StoreFile& tcf, uint32_t t);
bool TcfRemove(StoreFile& tcf, uint32_t t);

}  // namespace qvl
