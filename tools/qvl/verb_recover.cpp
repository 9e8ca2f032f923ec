// qvl recover: finishes or undoes a commit that a process left unfinished (its log still named
// by the header at offset 0), as the next writer to open the file would: the engine's own
// recovery runs, through the open of a writer that has the file to itself. The file is copied
// to FILE.bak first, byte for byte, while qvl has it to itself; a file that another process
// has open is refused, and so is an existing FILE.bak.
//
// What the repair will do is read first through a reader's open, which runs the same recovery
// without writing (rolled forward: the pages are read through the log); the report says which.
#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "engine/corruption.h"
#include "engine/file_header.h"
#include "engine/lock_protocol.h"
#include "engine/os_file.h"
#include "engine/recovery.h"
#include "engine/store_file.h"
#include "platform/platform.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/probe.h"

namespace qvl::tool {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCopyChunk = 1u << 16;

const char* OwnerOrNull(const std::string& owner) {
    return owner.empty() ? nullptr : owner.c_str();
}

// Copies the file's bytes (as stored, enciphered or not) to a new file `to`, which gets the
// permissions of the original before any byte is written. Returns 0, 80 when `to` exists, or
// the error; a copy that failed is removed.
int CopyFile(platform::File& from, const std::string& fromPath, const std::string& to,
             std::string* error) {
    platform::Platform& os = platform::Current();
    std::unique_ptr<platform::File> out;
    const platform::OsError opened =
        os.Open(to.c_str(), platform::kModeReadWrite | platform::kModeDenyAll,
                platform::OpenDisposition::kCreateNew, &out);
    if (opened != platform::kOk) return static_cast<int>(opened);
    std::error_code ec;
    fs::permissions(to, fs::status(fromPath, ec).permissions(), ec);
    uint32_t length = 0;
    platform::OsError e = from.Length(&length);
    std::string buf(kCopyChunk, '\0');
    for (uint32_t at = 0; e == platform::kOk && at < length;) {
        uint32_t got = 0;
        e = from.Read(at, buf.data(), std::min(kCopyChunk, length - at), &got);
        if (e == platform::kOk && got == 0) e = platform::kErrReadFault;
        uint32_t written = 0;
        if (e == platform::kOk) e = out->Write(at, buf.data(), got, &written);
        if (e == platform::kOk && written != got) e = platform::kErrDiskFull;
        at += got;
    }
    if (e == platform::kOk) e = out->Flush();
    out.reset();
    if (e != platform::kOk) {
        os.Delete(to.c_str());
        *error = "error " + std::to_string(static_cast<int>(e));
        return static_cast<int>(e);
    }
    return 0;
}

}  // namespace

int RunRecover(const Args& args) {
    Operand op;
    const OpenStatus ready =
        PrepareOperand(args, "recover takes one FILE (qvl recover --help)", &op);
    if (ready == OpenStatus::kEmpty) {
        Outf("%s: empty file (no tables yet), nothing to recover\n", op.target.file.c_str());
        return kExitOk;
    }
    if (ready != OpenStatus::kOpen) return kExitUnreadable;
    const std::string& path = op.target.file;
    const std::string backup = path + ".bak";

    // Alone with the file: deny all refuses the open while another process has it open, and
    // keeps others out while the copy is taken.
    {
        OsFile alone;
        const int e = alone.Open(path.c_str(), platform::kModeRead | platform::kModeDenyAll,
                                 OwnerOrNull(op.owner));
        if (e == err::kAccessDenied) {
            OsFile shared;
            if (shared.Open(path.c_str(), platform::kModeRead | platform::kModeDenyNone,
                            OwnerOrNull(op.owner)) == 0) {
                Complain(path +
                         ": another process has the file open; recover needs it to itself "
                         "(close the programs using it and try again); nothing was changed");
                return kExitFailed;
            }
        }
        if (e != 0) {
            Complain(path + ": cannot open for recovery (error " + std::to_string(e) + ")");
            return kExitUnreadable;
        }
        FileHeader h{};
        bool read = false;
        try {
            read = alone.Read(0, &h, kHeaderSize) == kHeaderSize && HasSignature(h);
        } catch (const CorruptionError&) {
        }
        if (!read) {
            Complain(path + ": the file header is damaged; qvl check " + op.target.operand +
                     " says what is wrong");
            return kExitUnreadable;
        }
        if (h.logStart == h.logEnd) {
            Outf("%s: no commit pending; nothing to do\n", path.c_str());
            return kExitOk;
        }
        std::string error;
        const int copied = CopyFile(*alone.Handle(), path, backup, &error);
        if (copied == static_cast<int>(platform::kErrFileExists)) {
            Complain(backup + ": already exists; move it away first (nothing was changed)");
            return kExitFailed;
        }
        if (copied != 0) {
            Complain(backup + ": cannot copy the file (" + error + "); nothing was changed");
            return kExitUnreadable;
        }
    }

    // What the writer's recovery will make of it, read as a reader reads it.
    int code = 0;
    std::string message;
    std::unique_ptr<Snapshot> s = Snapshot::Open(path, op.owner, &code, &message);
    if (!s) {
        Complain(path + ": " + message + "; nothing was changed (" + backup + " holds a copy)");
        return kExitUnreadable;
    }
    const bool forward = s->ReadingThroughLog();
    const size_t blocks = s->File().logMap.Size();
    const FileHeader predicted = s->Header();
    // A rollback of a complete log: its multi-file transaction had not reached its commit point.
    const bool complete = forward || WalkLog(s->File());
    s.reset();

    // The repair: a writer's open, alone, repairs before anything else reads the file.
    try {
        std::unique_ptr<StoreFile> f = CreateStoreFile();
        const int e =
            OpenStoreFile(*f, path.c_str(), platform::kModeReadWrite | platform::kModeDenyAll,
                          OwnerOrNull(op.owner));
        if (e == err::kAccessDenied) {
            Complain(path + ": another process opened the file meanwhile; nothing was changed (" +
                     backup + " holds a copy)");
            return kExitFailed;
        }
        if (e != 0) {
            Complain(path + ": cannot open for recovery (error " + std::to_string(e) + ")");
            return kExitUnreadable;
        }
        Release(*f);
    } catch (const CorruptionError& c) {
        Complain(path + ": possible data corruption in the file (site " + std::to_string(c.site) +
                 ") during the recovery; " + backup + " holds the file as it was");
        return kExitFailed;
    }

    FileHeader after{};
    if (!ReadRawHeader(path, op.owner, &after) || after.logStart != after.logEnd) {
        Complain(path +
                 ": the log could not be finished (a write failed); the file still reads "
                 "through it, and " +
                 backup + " holds the file as it was");
        return kExitFailed;
    }
    if (forward)
        Outf("%s: a commit was pending: rolled forward, its %zu logged blocks copied home\n",
             path.c_str(), blocks);
    else
        Outf("%s: a commit was pending: rolled back, %s\n", path.c_str(),
             complete ? "its multi-file transaction had not reached its commit point"
                      : "its log was incomplete (the commit had not reached its switch)");
    Outf("%s: change counter %" PRId32 ", root page %" PRId32 "; the file as it was is in %s\n",
         path.c_str(), predicted.changeCounter, predicted.rootPage, backup.c_str());
    return kExitOk;
}

}  // namespace qvl::tool
