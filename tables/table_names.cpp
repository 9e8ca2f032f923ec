#include "tables/table_names.h"

#include <cstring>
#include <vector>

#include "engine/record.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"

namespace qvl::tables {

void UpperCaseName(std::string& name) {
    for (char& c : name) c = static_cast<char>(Orv_isftoupper(static_cast<unsigned char>(c)));
}

bool HasTableSeparator(const char* name, size_t from) {
    return name != nullptr && std::strlen(name) > from && std::strstr(name + from, kTableSeparator);
}

int32_t ParseTableName(const char* name, ParsedName& out) {
    std::string text = name != nullptr ? name : "";
    out.table.clear();
    out.tableGiven = false;
    // A "\!" whose preceding text is an existing directory is part of the path: look further.
    size_t from = 0;
    size_t sep = std::string::npos;
    for (;;) {
        const size_t at = text.find(kTableSeparator, from);
        if (at == std::string::npos) break;
        const std::string before = text.substr(0, at);
        if (!drv_PathIsDirectory(before.c_str())) {
            sep = at;
            break;
        }
        from = at + 1;
    }
    std::string filePart = text;
    if (sep != std::string::npos) {
        filePart = text.substr(0, sep);
        out.table = text.substr(sep + 2);
        UpperCaseName(out.table);
        out.tableGiven = true;
    }
    out.filePart = filePart;
    // An empty table name would give the one-byte key 0xFE, which no listing or emptiness test
    // can see; it names the unnamed table instead.
    if (out.table.empty()) out.table = kUnnamedTable;
    return drv_ChkName(filePart.c_str(), out.file, kDefaultExtension, 0);
}

std::string FullTableName(const ParsedName& name) {
    std::string full = name.file;
    if (name.table != kUnnamedTable) {
        full += kTableSeparator;
        full += name.table;
    }
    return full;
}

namespace {
std::vector<uint8_t> NameKey(const std::string& upperName) {
    std::vector<uint8_t> key(1 + upperName.size());
    key[0] = kKindTableName;
    std::memcpy(key.data() + 1, upperName.data(), upperName.size());
    return key;
}
}  // namespace

Record* FindTable(StoreFile& f, const std::string& upperName, uint32_t* tableStored) {
    const std::vector<uint8_t> key = NameKey(upperName);
    Record* r = FindExact(f, key.data(), static_cast<uint32_t>(key.size()));
    if (r == nullptr || r->DataLength() < 4) return nullptr;
    // The table number is the record's last 4 bytes.
    if (tableStored != nullptr) std::memcpy(tableStored, r->Bytes() + r->length - 4, 4);
    return r;
}

void InsertTableName(StoreFile& f, const std::string& upperName, uint32_t tableStored) {
    const std::vector<uint8_t> key = NameKey(upperName);
    Record* r = NewRecord(static_cast<uint32_t>(key.size()), 4);
    std::memcpy(r->Bytes(), key.data(), key.size());
    std::memcpy(r->Data(), &tableStored, 4);
    InsertRecord(f, r);
}

bool NextTableName(StoreFile& f, const std::string& previous, std::string& next) {
    const std::vector<uint8_t> key = NameKey(previous);
    const Record* r = FindNext(f, key.data(), static_cast<uint32_t>(key.size()));
    // What follows a name record is another name record or the one-byte transaction marker.
    if (r == nullptr || r->keyLength <= 1 || r->Bytes()[0] != kKindTableName) return false;
    next.assign(reinterpret_cast<const char*>(r->Bytes() + 1), r->keyLength - 1u);
    return true;
}

bool AnyTableLeft(StoreFile& f) {
    std::string first;
    return NextTableName(f, std::string(), first);
}

void DeleteTableRecords(StoreFile& f, uint32_t tableStored) {
    const uint32_t t = StoredToNative(tableStored);
    uint8_t limit[4];
    PutBE32(limit, t + 1);
    const Record* last = FindPrevious(f, limit, 4);
    if (last == nullptr || last->keyLength < 4 || std::memcmp(last->Bytes(), &tableStored, 4) != 0)
        return;
    Cursor* c = NewCursor(f);
    CursorSetKey(*c, last->Bytes(), last->keyLength);
    // Delete at cursor leaves the cursor on the record before, so the table goes backwards.
    for (;;) {
        const Record* r = CursorRecord(*c);
        if (r == nullptr || r->keyLength < 4 || std::memcmp(r->Bytes(), &tableStored, 4) != 0)
            break;
        CursorDeleteRecord(*c);
    }
    FreeCursor(c);
}

}  // namespace qvl::tables
