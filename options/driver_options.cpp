// The option applier and the driver-string scan (see driver_options.h).
#include "options/driver_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/txn_set.h"
#include "host/runtime.h"
#include "options/option_quoting.h"
#include "tables/open_file_registry.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/store_ops.h"
#include "tables/table.h"
#include "tables/table_names.h"

namespace qvl::options {

namespace {

enum class Keyword { kNone, kDecimalCheck, kFullBuild, kFlags, kPnmq, kPnm, kTcf };

struct Candidate {
    const char* word;
    Keyword keyword;
};

// Per first letter, the keywords in the order they are tried: the longer of two that share a
// beginning comes first, or it could never match.
constexpr Candidate kD[] = {{"DECIMALCHECK", Keyword::kDecimalCheck}};
constexpr Candidate kF[] = {{"FULLBUILD", Keyword::kFullBuild}, {"FLAGS", Keyword::kFlags}};
constexpr Candidate kP[] = {{"PNMQ", Keyword::kPnmq}, {"PNM", Keyword::kPnm}};
constexpr Candidate kT[] = {{"TCF", Keyword::kTcf}};

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when text begins with word (upper case), any case; text may be shorter.
bool StartsWith(const char* text, const char* word) {
    for (; *word != 0; ++text, ++word) {
        if (Upper(*text) != *word) return false;
    }
    return true;
}

template <size_t N>
Keyword Match(const char* text, const Candidate (&candidates)[N], const char** after) {
    for (const Candidate& c : candidates) {
        if (StartsWith(text, c.word)) {
            *after = text + std::strlen(c.word);
            return c.keyword;
        }
    }
    return Keyword::kNone;
}

Keyword Recognise(const char* text, const char** after) {
    switch (Upper(text[0])) {
        case 'D':
            return Match(text, kD, after);
        case 'F':
            return Match(text, kF, after);
        case 'P':
            return Match(text, kP, after);
        case 'T':
            return Match(text, kT, after);
        default:
            return Keyword::kNone;
    }
}

// Leading blanks and a sign, then digits up to the first other character; no digits give 0. A
// number past the 32-bit range wraps, as the program's own conversion does.
int32_t ParseSigned(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

bool TableOpen(const Drv_FCB& fcb) {
    return (fcb.stateFlags & FCB_STATE_OPEN) && tables::IsOpen(fcb) && fcb.file != nullptr;
}

void Reply(const char* text, uint32_t length, const char** reply, uint32_t* replyLength) {
    *reply = text;
    *replyLength = length;
}

void ReplyConstant(const char* text, const char** reply, uint32_t* replyLength) {
    Reply(text, static_cast<uint32_t>(std::strlen(text)), reply, replyLength);
}

char g_flagsReply[16];
std::string g_pnmReply;

void Flags(Drv_FCB& fcb, const char* cursor, const char** reply, uint32_t* replyLength) {
    if (!TableOpen(fcb)) return;
    const bool assign = drv_hasEqualSign(&cursor) != 0;
    // Storing needs a table opened for writing; without that the value is only read.
    const bool store = assign && (fcb.stateFlags & FCB_STATE_WRITE);
    uint32_t old;
    if (store) {
        // The after-operation step of the message commits and leaves writer mode.
        tables::EnterWriterMode(*fcb.file);
        old = tables::LowerMark(fcb, tables::kSubjectData, 0);
    } else {
        old = tables::Mark(fcb, tables::kSubjectData);
    }
    const int n = std::snprintf(g_flagsReply, sizeof g_flagsReply, "%d", static_cast<int>(old));
    Reply(g_flagsReply, static_cast<uint32_t>(n), reply, replyLength);
    if (store) {
        tables::SetMark(fcb, tables::kSubjectData, static_cast<uint32_t>(ParseSigned(cursor)));
    }
}

void Pnm(Drv_FCB& fcb, const char* cursor, const char** reply, uint32_t* replyLength) {
    if (!TableOpen(fcb) || !drv_hasEqualSign(&cursor)) return;
    if (!tables::NextTableName(*fcb.file, std::string(cursor), g_pnmReply)) return;
    Reply(g_pnmReply.data(), static_cast<uint32_t>(g_pnmReply.size()), reply, replyLength);
}

// A listing of a closed table's file opens it read only, denying nothing.
constexpr uint32_t kModeListNames = 0x40;

// The queue named by a decimal address, when it is a live queue of this process. The address
// arrives as text, so it is never followed before the runtime knows it as one of its queues.
HostQueue* QueueAt(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return nullptr;
    uint64_t address = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        address = address * 10u + static_cast<uint64_t>(*p - '0');
        if (address > UINTPTR_MAX) return nullptr;
    }
    return Orv_LiveQueue(static_cast<uintptr_t>(address));
}

// The physical file whose table names are listed: the open table's, or the file of a closed
// table's name, held from the registry for the listing and given back after it.
class ListedFile {
  public:
    explicit ListedFile(Drv_FCB& fcb) : perThread_((fcb.attributes & FCB_ATTR_THREAD) != 0) {
        if (TableOpen(fcb)) {
            file_ = fcb.file;
            return;
        }
        tables::ParsedName parsed;
        if (fcb.name == nullptr || tables::ParseTableName(fcb.name, parsed) != 0) return;
        int32_t error = 0;
        held_ = RegistryAcquire(parsed.file, fcb.owner, kModeListNames, perThread_, &error);
        if (error == 0) file_ = held_;
    }
    ~ListedFile() {
        if (held_ != nullptr) RegistryRelease(held_, perThread_);
    }
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;

    StoreFile* file() const { return file_; }

  private:
    bool perThread_;
    StoreFile* file_ = nullptr;
    StoreFile* held_ = nullptr;
};

void Pnmq(Drv_FCB& fcb, const char* cursor) {
    if (!drv_hasEqualSign(&cursor)) return;
    HostQueue* queue = QueueAt(cursor);
    if (queue == nullptr) return;
    uint32_t size = 0;
    char* buffer = static_cast<char*>(Orv_QUEUEbuffer(queue, &size));
    if (buffer == nullptr || size == 0) return;
    ListedFile listed(fcb);
    if (listed.file() == nullptr) return;  // a file that cannot be opened lists nothing
    std::string previous, name;
    while (tables::NextTableName(*listed.file(), previous, name)) {
        // The name goes into the string at the start of the record, bounded by the record.
        const size_t n = std::min<size_t>(name.size(), size - 1);
        std::memcpy(buffer, name.data(), n);
        buffer[n] = '\0';
        Orv_ADDqueue(queue, nullptr);
        previous.swap(name);
    }
}

void Tcf(const char* cursor, const char** reply, uint32_t* replyLength) {
    TxnSet& set = ProcessTxnSet();
    if (!drv_hasEqualSign(&cursor)) {
        if (set.explicitTcf)
            Reply(set.explicitTcf->data(), static_cast<uint32_t>(set.explicitTcf->size()), reply,
                  replyLength);
        return;
    }
    // The old name stays alive as the previous one: the reply points at it.
    set.previousTcf = std::move(set.explicitTcf);
    set.explicitTcf.reset();
    // A name in single quotes (as the builder window writes one that holds a blank, a quote or
    // a "/") is taken without its quotes; any other name runs to the end of the text, less the
    // blank the builder puts after each switch, which no file name on either system keeps.
    const auto length = static_cast<uint32_t>(std::strlen(cursor));
    const uint32_t quoted = QuotedExtent(cursor, length);
    std::string name = quoted != 0 ? Unquote(cursor, quoted, length) : std::string(cursor, length);
    if (quoted == 0)
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // An empty name gives back the default control file of each data file's directory: a
    // control file without a name could not be opened by any commit.
    if (!name.empty()) set.explicitTcf = std::move(name);
    if (set.previousTcf)
        Reply(set.previousTcf->data(), static_cast<uint32_t>(set.previousTcf->size()), reply,
              replyLength);
}

}  // namespace

int32_t ApplyDriverOption(Drv_FCB& fcb, const char* text, const char** reply,
                          uint32_t* replyLength) {
    *reply = nullptr;
    *replyLength = 0;
    if (text == nullptr) return 0;
    const char* cursor = nullptr;
    switch (Recognise(text, &cursor)) {
        case Keyword::kDecimalCheck:
            ReplyConstant(fcb.noDecimalCheck ? "OFF" : "ON", reply, replyLength);
            if (drv_hasEqualSign(&cursor)) fcb.noDecimalCheck = StartsWith(cursor, "OFF") ? 1 : 0;
            break;
        case Keyword::kFullBuild:
            ReplyConstant(fcb.opFlags & tables::kOpFullBuild ? "ON" : "OFF", reply, replyLength);
            if (drv_hasEqualSign(&cursor)) {
                if (StartsWith(cursor, "ON"))
                    fcb.opFlags |= tables::kOpFullBuild;
                else
                    fcb.opFlags &= static_cast<uint16_t>(~tables::kOpFullBuild);
            }
            break;
        case Keyword::kFlags:
            Flags(fcb, cursor, reply, replyLength);
            break;
        case Keyword::kPnm:
            Pnm(fcb, cursor, reply, replyLength);
            break;
        case Keyword::kTcf:
            Tcf(cursor, reply, replyLength);
            break;
        case Keyword::kPnmq:
            Pnmq(fcb, cursor);
            break;
        case Keyword::kNone:
            break;
    }
    return 0;
}

void ApplyDriverString(Drv_FCB& fcb) {
    if (fcb.driverString == nullptr) return;
    const char* reply = nullptr;
    uint32_t length = 0;
    for (const char* p = std::strchr(fcb.driverString, '/'); p != nullptr;
         p = std::strchr(p + 1, '/'))
        ApplyDriverOption(fcb, p + 1, &reply, &length);
}

}  // namespace qvl::options
