// qvl check: the layout walk (walk.h) and, over the records it visits, the invariants of the
// table layer: every table's records have a name record and every name a table; the
// definition blocks 0..n are complete and parse; the statistics records exist for the data
// and each stored key, and their counts equal the records; data records have the stored
// record length; table and record numbers never exceed the number counter and no number
// serves two tables or records.
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "tables/record_kinds.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/stored_table.h"
#include "tools/qvl/walk.h"

namespace qvl::tool {

namespace {

using namespace qvl::tables;

// Where a record was met, for the finding that names it.
struct Place {
    int32_t page = -1;
    std::string key;
};

struct StatRecord {
    uint32_t count = 0;
    uint32_t second = 0;  // a key's pending-build mark; the data's table flags
    bool wellFormed = true;
    Place at;
};

// What the walk saw of one table number.
struct TableSeen {
    uint32_t dataRecords = 0;
    std::map<uint32_t, uint32_t> dataLengths;  // data length -> records
    std::map<uint32_t, Place> firstWithLength;
    std::map<uint8_t, uint32_t> keyEntries;  // key number -> entries
    std::map<uint8_t, StatRecord> stats;     // subject -> record
    std::map<uint32_t, Bytes> definitionBlocks;
    uint32_t records = 0;
    Place first;
};

struct NameSeen {
    std::string name;
    uint32_t number = 0;
    Place at;
};

class TableCheck {
  public:
    TableCheck(uint32_t counter, LayoutWalk::Sink sink) : counter_(counter), sink_(sink) {}

    void Visit(const Rec& r, int32_t page) {
        const uint8_t* k = r.Key();
        const uint32_t kl = r.keyLength;
        if (kl == 0) return;  // the empty-key record
        Place at{page, HexKey(k, kl)};
        if (k[0] == kKindTableName) {
            if (kl == 1) {
                Report(at, "record with the bare key FE");
                return;
            }
            if (r.DataLength() != 4) {
                Report(at, "table-name record holds " + std::to_string(r.DataLength()) +
                               " data bytes, not 4");
                return;
            }
            names_.push_back(
                {std::string(reinterpret_cast<const char*>(k) + 1, kl - 1), BE32(r.Data()), at});
            return;
        }
        if (k[0] == kKindTxnMarker) {
            if (kl != 1) Report(at, "record with an unknown key form");
            return;
        }
        if (kl < kTablePrefix) {
            Report(at, "record with an unknown key form");
            return;
        }
        const uint32_t t = BE32(k);
        TableSeen& ts = tables_[t];
        if (ts.records++ == 0) ts.first = at;
        const uint8_t kind = k[4];
        if (kind <= kHighestKeyKind) {
            ++ts.keyEntries[kind];
            return;
        }
        switch (kind) {
            case kKindData: {
                if (kl != kDataKeyLength) {
                    Report(at, "data record key of " + std::to_string(kl) + " bytes, not 9");
                    return;
                }
                ++ts.dataRecords;
                const uint32_t len = r.DataLength();
                if (ts.dataLengths[len]++ == 0) ts.firstWithLength[len] = at;
                Number(BE32(k + 5), t, at, "record");
                return;
            }
            case kKindStatistics: {
                if (kl != kStatisticsKeyLength) {
                    Report(at, "statistics record key of " + std::to_string(kl) + " bytes");
                    return;
                }
                StatRecord s;
                s.at = at;
                s.wellFormed = r.DataLength() == kStatisticsDataLength;
                if (s.wellFormed) {
                    s.count = LE32(r.Data());
                    s.second = LE32(r.Data() + 4);
                }
                ts.stats[k[5]] = s;
                if (!s.wellFormed)
                    Report(at, "statistics record holds " + std::to_string(r.DataLength()) +
                                   " data bytes, not 8");
                return;
            }
            case kKindDefinition:
                if (kl != kDefinitionKeyLength) {
                    Report(at, "definition block key of " + std::to_string(kl) + " bytes");
                    return;
                }
                ts.definitionBlocks[k[5] | (uint32_t{k[6]} << 8)] =
                    Bytes(r.Data(), r.Data() + r.DataLength());
                return;
            case kKindCollation:
                if (kl != kCollationKeyLength || r.DataLength() != kCollationDataLength)
                    Report(at, "collation record of unexpected size");
                return;
            case kKindMemoChunk:
                return;
            default:
                Report(at, "record of unknown kind " + std::to_string(kind));
        }
    }

    void Finish() {
        std::map<uint32_t, const NameSeen*> byNumber;
        for (const NameSeen& n : names_) {
            Number(n.number, n.number, n.at, "table");
            auto [it, fresh] = byNumber.emplace(n.number, &n);
            if (!fresh)
                Report(n.at, "table " + n.name + " shares table number " +
                                 std::to_string(n.number) + " with table " + it->second->name);
        }
        for (auto& [t, ts] : tables_) {
            auto named = byNumber.find(t);
            if (named == byNumber.end()) {
                Report(ts.first, std::to_string(ts.records) + " records of table number " +
                                     std::to_string(t) + ", which has no name record");
                continue;
            }
            CheckTable(named->second->name, t, ts);
        }
        for (const NameSeen& n : names_)
            if (!tables_.count(n.number))
                Report(n.at, "table " + n.name + " (number " + std::to_string(n.number) +
                                 ") has no records: no definition, no statistics");
    }

  private:
    void Report(const Place& at, std::string text) {
        Finding f;
        f.page = at.page;
        f.key = at.key;
        f.text = std::move(text);
        sink_(std::move(f));
    }

    // A table or record number: issued by the counter, and held by one owner only.
    void Number(uint32_t n, uint32_t table, const Place& at, const char* what) {
        if (n > counter_)
            Report(at, std::string(what) + " number " + std::to_string(n) +
                           " above the number counter " + std::to_string(counter_));
        const bool isTable = std::string(what) == "table";
        auto [it, fresh] = owners_.emplace(n, Owner{table, isTable});
        // Two name records of one table are reported on their own.
        const bool sameTable = isTable && it->second.isTable && it->second.table == table;
        if (!fresh && !sameTable)
            Report(at,
                   std::string(what) + " number " + std::to_string(n) + " is also used " +
                       (it->second.isTable ? "as the number of table " : "by a record of table ") +
                       std::to_string(it->second.table));
    }

    void CheckTable(const std::string& name, uint32_t t, const TableSeen& ts) {
        const std::string label = "table " + name + ": ";
        std::vector<Bytes> blocks;
        uint32_t expect = 0;
        for (const auto& [n, bytes] : ts.definitionBlocks) {
            if (n != expect) {
                Report(ts.first, label + "definition block " + std::to_string(expect) + " missing");
                break;
            }
            blocks.push_back(bytes);
            ++expect;
        }
        const Definition d = ParseDefinition(blocks);
        for (const std::string& p : d.problems) Report(ts.first, label + p);

        auto data = ts.stats.find(kSubjectData);
        if (data == ts.stats.end())
            Report(ts.first, label + "no statistics record for its data");
        else if (data->second.wellFormed && data->second.count != ts.dataRecords)
            Report(data->second.at, label + "statistics count " +
                                        std::to_string(data->second.count) + ", but " +
                                        std::to_string(ts.dataRecords) + " data records");
        for (size_t k = 0; k < d.keys.size() && k <= kHighestKeyKind; ++k) {
            const uint8_t attributes = d.keys[k].attributes;
            // A dynamic index lives in a private store of the program, never in the file.
            if (attributes & 0x40) continue;
            auto st = ts.stats.find(static_cast<uint8_t>(k));
            if (st == ts.stats.end()) {
                Report(ts.first, label + "no statistics record for key " + std::to_string(k));
                continue;
            }
            // An index's entries wait for a build, and so do those of any key with a pending
            // build mark; only a key that is fully maintained must match.
            auto e = ts.keyEntries.find(static_cast<uint8_t>(k));
            const uint32_t entries = e == ts.keyEntries.end() ? 0 : e->second;
            const bool pending = (attributes & 0x20) != 0 || st->second.second != 0;
            if (!pending && st->second.wellFormed && st->second.count != entries)
                Report(st->second.at, label + "key " + std::to_string(k) + " counts " +
                                          std::to_string(st->second.count) + " entries, but " +
                                          std::to_string(entries) + " are stored");
        }
        for (const auto& [kind, n] : ts.keyEntries)
            if (kind >= d.keys.size())
                Report(ts.first, label + std::to_string(n) + " entries of key " +
                                     std::to_string(kind) + ", which the definition lacks");
        if (d.problems.empty())
            for (const auto& [len, n] : ts.dataLengths)
                if (len != d.recordLength)
                    Report(ts.firstWithLength.at(len),
                           label + std::to_string(n) + " data records of " + std::to_string(len) +
                               " bytes, the definition says " + std::to_string(d.recordLength));
    }

    uint32_t counter_;
    LayoutWalk::Sink sink_;
    std::vector<NameSeen> names_;
    std::map<uint32_t, TableSeen> tables_;
    struct Owner {
        uint32_t table;
        bool isTable;  // the number is the table's own, not one of its records'
    };
    std::unordered_map<uint32_t, Owner> owners_;
};

}  // namespace

int RunCheck(const Args& args) {
    Target target;
    std::unique_ptr<Snapshot> s;
    if (!OpenOperand(args, "check takes one FILE (qvl check --help)", &target, &s))
        return kExitUnreadable;
    if (s->CommitPending())
        std::printf("note: a commit is pending; %s\n",
                    s->ReadingThroughLog() ? "reading through its log, as a reader would"
                                           : "its log is unusable, reading the committed state");
    uint32_t findings = 0;
    const LayoutWalk::Sink sink = [&](Finding f) {
        ++findings;
        std::printf("%s\n", FormatFinding(f).c_str());
    };
    TableCheck tables(NumberCounter(s->Header()), sink);
    LayoutWalk walk(*s, sink);
    walk.Run([&](const Rec& r, int32_t page) { tables.Visit(r, page); });
    // Counting the records of a tree that could only be read in part would add findings that
    // only repeat the damage already shown.
    if (walk.Incomplete())
        std::printf("note: part of the tree could not be read; the tables were not checked\n");
    else
        tables.Finish();
    const WalkStats& st = walk.Stats();
    std::printf("%s: %u pages, %u finding%s\n", target.file.c_str(), st.pagesReached, findings,
                findings == 1 ? "" : "s");
    std::fflush(stdout);
    return findings == 0 ? kExitOk : kExitFailed;
}

}  // namespace qvl::tool
