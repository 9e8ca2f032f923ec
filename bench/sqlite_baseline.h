// SQLite baselines for the comparisons of the bench program, measured in the
// same run and on the same disk as our side. Every function creates its own
// database file at `path` (removing an old one) unless it says it reuses one.
// Durability settings are the caller's choice, given as pragma text.
// When the program is built without SQLite, Available() is false and every
// measurement returns 0 (the table then shows no ratio for that figure).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::bench::sqlite {

bool Available();

// Pragmas of a comparison: "journal_mode=DELETE; synchronous=FULL" and so on.
struct Settings {
    std::string pragmas = "journal_mode=DELETE; synchronous=FULL";
    int cacheKiB = 2048;  // page-cache memory, as SQLite's cache_size=-N
};

// A WITHOUT ROWID table of key -> value. Inserts every key with a value of
// valueSize bytes inside one transaction; returns seconds.
double InsertKeyValues(const std::string& path, const std::vector<std::string>& keys,
                       size_t valueSize, const Settings& settings);
// Reuses the file of InsertKeyValues: looks up `lookups` keys in that order; seconds.
double FindKeys(const std::string& path, const std::vector<std::string>& lookups,
                const Settings& settings);
// Reuses the file of InsertKeyValues: walks every row in key order; returns
// seconds and stores the number of rows walked.
double WalkAll(const std::string& path, const Settings& settings, uint64_t* rows);

// A rowid table of fixed-size records: n inserts, each its own transaction
// (autocommit) when oneTransaction is false; seconds.
double InsertRecords(const std::string& path, uint32_t n, size_t recordSize, bool oneTransaction,
                     const Settings& settings);
// Reuses the file of InsertRecords: n random reads by rowid; seconds.
double GetRecordsByRowid(const std::string& path, uint32_t records, uint32_t n,
                         const Settings& settings);
// Reuses the file of InsertRecords: n read transactions, each one reading one
// row of an unchanged file (BEGIN; SELECT; COMMIT); seconds.
double ReadTransactions(const std::string& path, uint32_t records, uint32_t n,
                        const Settings& settings);

// Peak resident memory of this process in KiB so far (0 when unknown).
uint64_t PeakMemoryKiB();
uint64_t FileSize(const std::string& path);

}  // namespace qvl::bench::sqlite
