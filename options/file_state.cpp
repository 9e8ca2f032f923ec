// Saved file states: the snapshot, the registry of live states, and the restore that replays the
// program's own statements.
#include "options/file_state.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/error_codes.h"
#include "host/operation_catalogue.h"
#include "host/runtime.h"
#include "tables/blob_buffer.h"
#include "tables/table.h"

namespace qvl::options {

namespace {

// State flags as the runtime keeps them in the control block.
constexpr uint32_t kFlagOpen = 0x0001;
constexpr uint32_t kFlagStream = 0x0008;
constexpr uint32_t kFlagLocked = 0x0010;
constexpr uint32_t kFlagWatch = 0x0200;
constexpr uint32_t kFlagWatchRead = 0x0400;
constexpr uint32_t kFlagHold = 0x0800;
constexpr uint32_t kFlagHoldRead = 0x1000;

bool IsSequential(int32_t op) {
    return op == OP_NEXT || op == OP_PREV || op == OP_SKIP;
}

bool IsBlob(const Drv_MCB& m) {
    return (m.flags & MEMO_BLOB) != 0;
}

std::string Bytes(const void* p, uint32_t n) {
    return p != nullptr && n != 0 ? std::string(static_cast<const char*>(p), n) : std::string();
}

// The record buffer of a declaration and the memos of its control block at one moment.
class RecordSnapshot {
  public:
    RecordSnapshot(const FileDecl& decl, const Drv_FCB* fcb, bool withBlobs)
        : record_(Bytes(decl.record, decl.recordLen)), withBlobs_(withBlobs) {
        if (fcb == nullptr || fcb->memos == nullptr) return;
        memos_.reserve(fcb->nMemos);
        for (uint32_t i = 0; i < fcb->nMemos; ++i) {
            const Drv_MCB& m = fcb->memos[i];
            if (!IsBlob(m))
                memos_.push_back(Bytes(m.buffer, m.size));
            else if (withBlobs && m.blobData != nullptr)
                memos_.push_back(Bytes(m.blobData, m.blobSize));
            else
                memos_.emplace_back();
        }
    }

    // Copies the snapshot back. The control block is the declaration's now, which may have been
    // rebuilt since; only what both have in common is copied. False when a BLOB could not be
    // given its saved size.
    bool PutBack(FileDecl& decl, Drv_FCB* fcb) const {
        if (decl.record != nullptr)
            std::memcpy(decl.record, record_.data(),
                        record_.size() < decl.recordLen ? record_.size() : decl.recordLen);
        if (fcb == nullptr || fcb->memos == nullptr) return true;
        bool ok = true;
        const size_t n = memos_.size() < fcb->nMemos ? memos_.size() : fcb->nMemos;
        for (size_t i = 0; i < n; ++i) {
            Drv_MCB& m = fcb->memos[i];
            const std::string& saved = memos_[i];
            if (!IsBlob(m)) {
                if (m.buffer != nullptr)
                    std::memcpy(m.buffer, saved.data(),
                                saved.size() < m.size ? saved.size() : m.size);
            } else if (withBlobs_) {
                m.blobTouched = 1;
                ok =
                    tables::SetBlobContents(m, saved.data(), static_cast<uint32_t>(saved.size())) &&
                    ok;
            }
        }
        return ok;
    }

  private:
    std::string record_;
    std::vector<std::string> memos_;  // one per memo; empty for a BLOB not copied
    bool withBlobs_;
};

struct FileState {
    FileState(const FileDecl& d, const Drv_FCB& fcb, bool withBlobs)
        : record(d, &fcb, withBlobs), decl(&d) {}

    RecordSnapshot record;
    ErrorBlock errors{};
    const FileDecl* decl;
    uint32_t accessMode = 0;
    uint32_t stateFlags = 0;
    int32_t lastOp = 0;
    int32_t lastOpError = 0;  // kept, not used by a restore
    int32_t lastStatement = 0;
    int32_t holdWait = -1;
    KeyDecl* currentKey = nullptr;  // null in file order
    KeyDecl* setKey = nullptr;
    int32_t setPointer = 0;
    std::string resetPosition;
    std::string nextPosition;    // where sequential reading continues
    std::string recordPosition;  // file position of the current record
};

// The live states by handle. Looked up by value only: a handle is never followed before it is
// found here.
std::map<uint32_t, std::unique_ptr<FileState>>& LiveStates() {
    static std::map<uint32_t, std::unique_ptr<FileState>> states;
    return states;
}

uint32_t HandleOf(const FileState* s) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
}

FileState* Find(uint32_t handle) {
    auto& states = LiveStates();
    auto it = states.find(handle);
    return it != states.end() ? it->second.get() : nullptr;
}

void Push(const std::string& text) {
    Orv_PushString(text.data(), static_cast<uint32_t>(text.size()));
}

// The position of the current record, by the key or in file order, through the statement.
std::string PositionOf(FileDecl* decl, KeyDecl* key) {
    if (key != nullptr)
        Orv_FILE_POSITIONk(key);
    else
        Orv_FILE_POSITIONf(decl);
    TempStr t = Orv_PopTemp();
    std::string position = Bytes(t.text, t.length);
    Orv_freestr(&t);
    return position;
}

bool IsOpen(const Drv_FCB* fcb) {
    return fcb != nullptr && ((fcb->stateFlags & FCB_STATE_OPEN) || tables::IsOpen(*fcb));
}

// Sequential reading is taken up again where the state left it: reset to the record the last
// step had reached and read it again. Any other record there now means the saved one is gone;
// the reset is then issued once more, so that the next step reads the record that took its
// place rather than the one after it.
int32_t RereadInSequence(FileDecl* decl, const FileState& s) {
    auto reset = [&] {
        Push(s.nextPosition);
        if (s.currentKey != nullptr)
            Orv_FILE_RESETk(s.currentKey);
        else
            Orv_FILE_RESETf(decl);
    };
    reset();
    if (s.lastStatement == OP_PREV)
        Orv_FILE_PREV(decl);
    else
        Orv_FILE_NEXT(decl);
    if (Orv_ERRORCODE() != err::kNone) {
        reset();
        return err::kNone;
    }
    if (PositionOf(decl, s.currentKey) == s.nextPosition) return err::kNone;
    reset();
    return err::kRecordGone;
}

// The last SET or RESET is issued again, so that the next read starts where it would have.
void ReissueSequence(FileDecl* decl, const FileState& s) {
    KeyDecl* key = s.currentKey;
    switch (s.lastOp) {
        case OP_SET_FILE:
            Orv_FILE_SETf(decl);
            break;
        case OP_SET_KEY:
            Orv_FILE_SETk(key);
            break;
        case OP_SET_KEY_KEY:
            Orv_FILE_SETkk(key, key);
            break;
        case OP_SET_FILE_KEY:
            Orv_FILE_SETfk(decl, s.setKey);
            break;
        case OP_SET_FILE_POINTER:
            Orv_FILE_SETfl(decl, s.setPointer);
            break;
        case OP_SET_KEY_POINTER:
            Orv_FILE_SETkl(key, s.setPointer);
            break;
        case OP_SET_KEY_KEY_POINTER:
            Orv_FILE_SETkkl(key, key, s.setPointer);
            break;
        case OP_RESET_FILE:
            Push(s.resetPosition);
            Orv_FILE_RESETf(decl);
            break;
        case OP_RESET_KEY:
            Push(s.resetPosition);
            Orv_FILE_RESETk(key);
            break;
        case OP_NEXT:
        case OP_PREV:
        case OP_SKIP: {
            // The next step re-synchronises at the saved position before it moves on.
            Drv_FCB* fcb = decl->fcb;
            if (fcb == nullptr || s.nextPosition.empty()) break;
            void* copy = Orv_Alloc(static_cast<uint32_t>(s.nextPosition.size()));
            if (copy == nullptr) break;
            std::memcpy(copy, s.nextPosition.data(), s.nextPosition.size());
            Orv_Free(fcb->resyncPos);
            fcb->resyncPos = static_cast<uint8_t*>(copy);
            fcb->resyncPosLen = static_cast<uint32_t>(s.nextPosition.size());
            break;
        }
        default:
            break;
    }
}

// Locks, requests, the current record and the sequence of an open file, in the order the
// program gave them.
int32_t Reestablish(FileDecl* decl, const FileState& s) {
    // A re-synchronisation left by an earlier restore belongs to the place this one replaces;
    // kept, it would move the reads below first.
    if (Drv_FCB* fcb = decl->fcb) {
        Orv_Free(fcb->resyncPos);
        fcb->resyncPos = nullptr;
        fcb->resyncPosLen = 0;
    }
    if (s.stateFlags & kFlagStream) Orv_FILE_STREAM(decl);
    if (s.stateFlags & kFlagLocked) Orv_FILE_LOCKf(decl);
    int32_t result = err::kNone;
    if (s.lastStatement == 0) {
        Orv_FILE_GETfl(decl, 0);  // no current record
    } else {
        if (s.stateFlags & kFlagWatchRead) Orv_FILE_WATCH(decl);
        if (s.stateFlags & kFlagHoldRead) Orv_FILE_HOLDf(decl);
        if (IsSequential(s.lastStatement)) {
            result = RereadInSequence(decl, s);
        } else {
            Push(s.recordPosition);
            Orv_FILE_REGETf(decl);
            result = Orv_ERRORCODE();
            ReissueSequence(decl, s);
        }
    }
    if (s.stateFlags & kFlagWatch) Orv_FILE_WATCH(decl);
    if (s.stateFlags & kFlagHold) Orv_FILE_HOLDfi(decl, s.holdWait);
    return result;
}

// Puts the control block's runtime flags back when the restore ends, however it ends: the
// statements it issued ran under them and may have been recorded.
class RuntimeFlagsKept {
  public:
    explicit RuntimeFlagsKept(FileDecl* decl)
        : decl_(decl), flags_(decl->fcb != nullptr ? decl->fcb->runtimeFlags : 0) {}
    ~RuntimeFlagsKept() {
        if (decl_->fcb != nullptr) decl_->fcb->runtimeFlags = flags_;
    }
    RuntimeFlagsKept(const RuntimeFlagsKept&) = delete;
    RuntimeFlagsKept& operator=(const RuntimeFlagsKept&) = delete;

  private:
    FileDecl* decl_;
    uint32_t flags_;
};

}  // namespace

uint32_t SaveFileState(Drv_FCB& fcb, bool withBlobs) {
    FileDecl* decl = fcb.decl;
    auto s = std::make_unique<FileState>(*decl, fcb, withBlobs);
    s->errors.save();
    s->accessMode = fcb.accessMode;
    s->stateFlags = fcb.stateFlags;
    s->lastOp = fcb.lastOp;
    s->lastOpError = fcb.lastOpError;
    s->lastStatement = fcb.lastStatement;
    s->holdWait = fcb.holdWait;
    s->setKey = fcb.setFileKey;
    s->setPointer = fcb.setPointer;
    s->resetPosition = Bytes(fcb.resetPos, fcb.resetPosLen);
    s->currentKey = fcb.currentKey != nullptr ? fcb.currentKey->decl : nullptr;
    if (s->lastStatement != 0 && !IsSequential(s->lastStatement))
        s->recordPosition = PositionOf(decl, nullptr);
    if (s->lastOp == OP_NEXT || s->lastOp == OP_PREV)
        s->nextPosition = Bytes(fcb.savedPos, fcb.savedPosLen);
    else if (s->lastOp == OP_SKIP)
        s->nextPosition = PositionOf(decl, s->currentKey);
    // Taking the positions leaves no error of its own behind.
    s->errors.restore();
    const uint32_t handle = HandleOf(s.get());
    LiveStates()[handle] = std::move(s);
    return handle;
}

int32_t RestoreFileState(FileDecl* decl, uint32_t handle, bool restoreRecord) {
    const FileState* s = Find(handle);
    if (s == nullptr) return err::kNullState;
    if (decl == nullptr || s->decl != decl) return err::kDefinitionMismatch;
    RuntimeFlagsKept flags(decl);
    std::optional<RecordSnapshot> current;
    if (!restoreRecord) current.emplace(*decl, decl->fcb, true);

    int32_t result = err::kNone;
    const bool open = IsOpen(decl->fcb);
    if (s->stateFlags & kFlagOpen) {
        if (!open) {
            Orv_FILE_OPEN(decl, s->accessMode);
            result = Orv_ERRORCODE();
        }
        // From here on the control block is the one the declaration holds after the open.
        if (result == err::kNone) result = Reestablish(decl, *s);
    } else if (open) {
        Orv_FILE_CLOSE(decl);
        result = Orv_ERRORCODE();
    }

    const RecordSnapshot& back = restoreRecord ? s->record : *current;
    if (!back.PutBack(*decl, decl->fcb) && result == err::kNone) result = err::kNoMemory;
    s->errors.restore();
    return result;
}

int32_t FreeFileState(uint32_t handle) {
    if (handle == 0) return err::kNone;
    return LiveStates().erase(handle) != 0 ? err::kNone : err::kNullState;
}

}  // namespace qvl::options
