// Property numbers: the host language's numbers of the file, field, memo and BLOB and key
// properties that the driver answers. The numbers belong to the host and must never change;
// this header is the only place they are written down, and the property code, the operation
// handlers, the tools and the tests all name them from here.
//
// One number may address different items: the property operations carry an index (0 the file,
// n > 0 field n, -n memo or BLOB n) or a key, and the same number then means the matching thing
// of that item (29462 is the file name, a field's matching name, a memo's name and a key's
// name). The comment of each number says what it is for each item that answers it; an item not
// named there does not answer it.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace qvl::prop {

enum PropertyNumber : std::int32_t {
    // ---- the driver's own file properties, answered when the property tables do not ----
    kFullBuild = 29232,    // file: the full-build request (flag; set by any non-empty value)
    kRedirection = 29510,  // file: redirection to a remote driver (set; get: the text kept)

    // ---- file (index 0) ----
    kCurrentKey = 29440,         // number: address of the KeyDecl of the current key (or of the
                                 // key being built while a deferred operation runs)
    kLogout = 29441,             // get: logout number; set: join (v >= 0) or leave (v < 0)
    kTraceMessage = 29442,       // set: one whole trace line
    kTraceFile = 29443,          // text: the trace log's name; set: start (or stop, empty) logging
    kState0400 = 29444,          // flag: state flag 0x0400
    kState1000 = 29445,          // flag: state flag 0x1000
    kProgressEvents = 29446,     // get: a deferred operation runs; set: defer the next build with
                                 // progress events at an interval of 101 - v (v held to 1..100)
    kProgressPercent = 29447,    // number: the running build's percentage, else 0
    kDriverName = 29453,         // text: the driver's name; set: change the driver by name
    kCapability24 = 29454,       // flag: bit 24 of the registration record's capabilities
    kKeyCount = 29455,           // number
    kBlobCount = 29456,          // number: memos with the BLOB flag
    kMemoCount = 29457,          // number: memos without it
    kFieldCount = 29458,         // number; field: the fields a group holds, 1 for other fields
    kAttribute01 = 29459,        // flag (and set): attribute bit 0x01
    kDriverString = 29460,       // text (and set)
    kOwner = 29461,              // text (and set)
    kName = 29462,               // file: file name (and set); field: the matching name when it
                                 // differs from the label (and set); memo: name (and set);
                                 // key: name
    kLabel = 29463,              // file: the table chosen in the import dialog; field: label;
                                 // memo and key: the second name
    kOem = 29464,                // flag (and set): OEM conversion of texts
    kAttribute04 = 29465,        // flag: attribute bit 0x04
    kTraceOption1 = 29481,       // flag (and set): the trace object's first option byte
    kCapability22 = 29508,       // flag: bit 22 of the registration record's capabilities
    kFileBytes = 29511,          // number: the size of the operating-system file
    kSupportsOperation = 29512,  // flag: the index is an announced operation number
    kSupportsType = 29513,       // flag: the index is an announced field type code
    kRecordBuffer = 29515,       // number text "buffer:length:layout"
    kTraceOption2 = 29518,       // flag (and set): the trace object's second option byte
    kDriverNumber = 29519,       // set: change the driver by number
    kDeclSlot44 = 29522,         // flag: FileDecl slot 0x44 is not zero
    kPerThread = 31893,          // flag: the file is declared per thread
    kCreatable = 31942,          // flag: the declaration allows creation

    // ---- field (index = field number from 1) ----
    kKeyDecl = 31851,       // tested before the field number: the index is a key number;
                            // number: that key's KeyDecl address
    kAuxText = 29523,       // text: the auxiliary text of a string field
    kPlaces = 29474,        // number: decimal places (type 10 only)
    kElements = 29475,      // number: elements of an array field, 0 for a single element
    kOverlaidItem = 29476,  // number: the layout item a field overlays, else 0

    // ---- shared by several items ----
    kTypeName = 31745,  // field: the type's name; memo: "MEMO" or "BLOB"; key: "KEY" or
                        // "INDEX"
    kSize = 31929,      // field: digits of a decimal, else bytes of one element; memo:
                        // declared size; BLOB: size (and set, a resize)

    // ---- memo and BLOB (index = -memo number, or the BLOB operations' memo number) ----
    kBinary = 29473,       // flag: the binary flag
    kBlobOwner = 31945,    // BLOB: number text "FileDecl:memo number"
    kContents = 31935,     // bytes: the whole contents (and set); file: the record buffer
    kContentsToo = 31744,  // the same as kContents
    kBlobHandle = 31894,   // BLOB: the movable memory handle (and set)
    kBlobTouched = 31899,  // BLOB: the touched flag

    // ---- key (index = component number from 1 where a component is addressed) ----
    kComponentCount = 29466,      // number
    kKeyDuplicates = 29467,       // flag: duplicates allowed (or an index)
    kKeyOptional = 29468,         // flag: all-empty components give no entry
    kKeyNoCase = 29469,           // flag: case-insensitive
    kKeyFlag10 = 29470,           // flag: the key's flag 0x10
    kComponentField = 29471,      // unsigned number: the field number of the component
    kComponentAscending = 29472,  // flag: the component is ascending
    kKeyDeclSlot1D = 29478,       // unsigned number: KeyDecl slot 0x1D
};

}  // namespace qvl::prop
