// The memos and BLOBs of a data record as qvl reads them from their chunk records, and the
// forms dump gives them.
//
// A memo's content is its chunks' bytes in sequence order (trailing spaces were not stored); a
// BLOB's is the same without the total that its chunk 0 carries in front. Text memos of an OEM
// table are in the OEM set like the table's other text and convert to UTF-8 the same way.
//
// Thread-safety: functions of their arguments only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/qvl/snapshot.h"
#include "tools/qvl/stored_table.h"

namespace qvl::tool {

// How dump shows a BLOB: left out, as base64 text, or as its size in bytes.
enum class BlobForm { kOmit, kBase64, kSize };

// Where records come from: calls f for each record whose key begins with the prefix, in key
// order, until f returns false (Snapshot::ForEach, or a salvage's scan).
using RecordSource = std::function<void(const Bytes&, const std::function<bool(const Rec&)>&)>;

// The content of each memo of the definition for one data record (empty without chunks).
std::vector<Bytes> ReadMemos(const RecordSource& records, uint32_t table, uint32_t recno,
                             const Definition& d);

std::string Base64(const Bytes& bytes);

}  // namespace qvl::tool
