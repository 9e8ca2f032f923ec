/*
 * Builds and looks up the keyed records behind multi-file commits: number records in a control
 * file and the 0xFF-keyed marker in a data file. Lookups go through FindKey with a temporary key
 * record, while inserts hand a fresh record to the tree. The path that ReadMarker extracts still
 * has to go through ResolveMarkerTcf, because it may be the placeholder.
 */
#include "engine/tcf.h"

#include <cstring>

#include "engine/btree.h"
#include "engine/record.h"
#include "engine/store_file.h"

namespace qvl {

namespace {

Record* TcfKey(uint32_t t) {
    uint8_t key[4];
    std::memcpy(key, &t, 4);  // little-endian, as the file keeps it
    return NewKeyRecord(key, 4);
}

// Looks a key up; the search record goes with the call.
Record* FindKey(StoreFile& f, Record* key) {
    const OwnedRecord owned(key);
    return FindExact(f, *owned);
}

}  // namespace

std::string DefaultTcfPath(const std::string& dataPath) {
    const size_t sep = dataPath.find_last_of("\\/");
    if (sep == std::string::npos) return kDefaultTcfName;
    return dataPath.substr(0, sep + 1) + kDefaultTcfName;
}

std::string ResolveMarkerTcf(const std::string& markerPath, const std::string& dataPath) {
    // The match is exact, including case; a path spelled differently is returned unchanged.
    if (markerPath == kTcfPlaceholder) return DefaultTcfPath(dataPath);
    return markerPath;
}

Record* NewMarkerRecord(uint32_t t, const char* tcfPath) {
    const uint32_t pathLength = static_cast<uint32_t>(std::strlen(tcfPath));
    // Number, path and zero byte: the 14-character placeholder makes 4 + 14 + 1 = 19 data bytes.
    Record* r = NewRecord(1, 4 + pathLength + 1);
    r->Bytes()[0] = kMarkerKey;
    std::memcpy(r->Data(), &t, 4);
    std::memcpy(r->Data() + 4, tcfPath, pathLength + 1);
    return r;
}

bool ReadMarker(const Record& marker, uint32_t* t, std::string* tcfPath) {
    const uint32_t n = marker.DataLength();
    if (n < 4) return false;
    std::memcpy(t, marker.Data(), 4);
    const char* text = reinterpret_cast<const char*>(marker.Data() + 4);
    const void* nul = std::memchr(text, 0, n - 4);
    // With n equal to 4 nothing is searched and the path comes out empty.
    const size_t length = nul != nullptr ? static_cast<const char*>(nul) - text : n - 4;
    tcfPath->assign(text, length);
    return true;
}

Record* FindMarker(StoreFile& f) {
    return FindKey(f, NewKeyRecord(&kMarkerKey, 1));
}

bool TcfHolds(StoreFile& tcf, uint32_t t) {
    return FindKey(tcf, TcfKey(t)) != nullptr;
}

void TcfInsert(StoreFile& tcf, uint32_t t) {
    InsertRecord(tcf, TcfKey(t));
}

bool TcfRemove(StoreFile& tcf, uint32_t t) {
    Record* r = FindKey(tcf, TcfKey(t));
    if (r == nullptr) return false;
    DeleteRecord(tcf, r);
    return true;
}

}  // namespace qvl
