// What a path holds, looked at before the engine opens it, so that qvl can say what it found:
// nothing, a directory, something that is not a regular file, an empty file, a Quorvel file in
// clear, one whose header is damaged, or bytes that need an owner (an enciphered file, or no
// Quorvel file at all: without the owner the two cannot be told apart).
//
// A file in clear shows its signature at offset 14 of the header; its pages show their home
// offset (512 + 256 n) in their first four bytes. Every Quorvel file, enciphered or not, is a
// header and whole 256-byte units long (the cipher keeps lengths), which most other files are
// not. Under an owner the same holds for the
// deciphered bytes, so the right owner is recognised even when the header alone is damaged.
//
// Only reads; nothing is written. Thread-safety: functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_header.h"

namespace qvl::tool {

enum class PathKind {
    kMissing,
    kDirectory,
    kNotRegular,    // a device, a FIFO, a socket
    kUnreadable,    // exists, but cannot be read (access denied)
    kEmpty,         // 0 bytes: a new file to the driver, with no tables yet
    kTooShort,      // shorter than a header
    kPlain,         // the signature reads in clear
    kPlainDamaged,  // no signature, but pages in clear: a file whose header is damaged
    kOpaque,        // neither: enciphered, or not a Quorvel file
    kForeign,       // neither, and its length is no header and whole pages: no Quorvel file
};

struct PathProbe {
    PathKind kind = PathKind::kMissing;
    uint64_t length = 0;
};

PathProbe ProbePath(const std::string& path);

// How an owner fits an opaque file.
enum class OwnerFit {
    kHeader,     // the header deciphers to its signature
    kPagesOnly,  // pages decipher, the header does not: the header is damaged
    kNone,       // nothing deciphers: another owner, or not a Quorvel file
};

OwnerFit FitOwner(const std::string& path, const std::string& owner);

// The header bytes at offset 0, deciphered under `owner` when it is not empty. False when the
// file is shorter than a header or cannot be read.
bool ReadRawHeader(const std::string& path, const std::string& owner, FileHeader* out);

}  // namespace qvl::tool
