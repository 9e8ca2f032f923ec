// qvl locks: which locks of the sharing protocol are held on a file at this moment, by probing
// each range through the platform's byte-range locks: a probe asks for the range without
// waiting and gives it back at once, so a holder never loses its lock and a process that asks
// for the same range meanwhile sees what it sees of any other reader (a reader moves on to the
// next slot, a committing writer retries). The ranges are the protocol's
// (engine/lock_protocol.h); the pending log is read from the header at offset 0.
//
// Locks belong to an open handle: a process that holds a range, and another handle of this
// process, are told apart from the probe's own handle alike.
#include <string>
#include <vector>

#include "engine/corruption.h"
#include "engine/file_header.h"
#include "engine/lock_protocol.h"
#include "engine/os_file.h"
#include "platform/platform.h"
#include "tools/qvl/cli.h"

namespace qvl::tool {

namespace {

// True when another handle holds any byte of the range; the probe never keeps it.
bool Held(platform::File& f, uint32_t offset, uint32_t length) {
    if (!f.Lock(offset, length)) return true;
    f.Unlock(offset, length);
    return false;
}

// "0, 5, 17-20"
std::string Ranges(const std::vector<uint32_t>& slots) {
    std::string o;
    for (size_t i = 0; i < slots.size();) {
        size_t j = i;
        while (j + 1 < slots.size() && slots[j + 1] == slots[j] + 1) ++j;
        if (!o.empty()) o += ", ";
        o += std::to_string(slots[i]);
        if (j > i) o += "-" + std::to_string(slots[j]);
        i = j + 1;
    }
    return o;
}

}  // namespace

int RunLocks(const Args& args) {
    Operand op;
    const OpenStatus ready = PrepareOperand(args, "locks takes one FILE (qvl locks --help)", &op);
    if (ready == OpenStatus::kEmpty) {
        Outf("%s: empty file (no tables yet), no locks to look at\n", op.target.file.c_str());
        return kExitOk;
    }
    if (ready != OpenStatus::kOpen) return kExitUnreadable;
    const std::string& path = op.target.file;

    OsFile os;
    // Read access, deny none: the probe is never in the way of an open.
    if (const int e = os.Open(path.c_str(), platform::kModeRead | platform::kModeDenyNone,
                              op.owner.empty() ? nullptr : op.owner.c_str());
        e != 0) {
        Complain(path + ": cannot open (error " + std::to_string(e) + ")");
        return kExitUnreadable;
    }
    FileHeader h{};
    bool headerRead = false;
    try {
        headerRead = os.Read(0, &h, kHeaderSize) == kHeaderSize && HasSignature(h);
    } catch (const CorruptionError&) {
    }
    platform::File& f = *os.Handle();

    // One probe of the whole slot range answers for every slot while none is held.
    std::vector<uint32_t> readers;
    bool allSlots = false;
    if (Held(f, kAllSlotsOffset, kAllSlotsLength)) {
        for (uint32_t s = 0; s < kReaderSlotCount; ++s)
            if (Held(f, kReaderSlotBase + s, 1)) readers.push_back(s);
        // Every slot refused: the all-slots range is held (1023 readers at once cannot be told
        // from it, and are not to be expected).
        allSlots = readers.size() == kReaderSlotCount;
        if (allSlots) readers.clear();
    }
    const bool writer = Held(f, kWriterByte, 1);

    Outf("file            %s\n", path.c_str());
    if (readers.empty())
        Outf("reader slots    none held\n");
    else
        Outf("reader slots    %zu held: %s\n", readers.size(), Ranges(readers).c_str());
    Outf("writer byte     %s\n", writer ? "held (a process is in writer mode)" : "free");
    Outf("all slots       %s\n",
         allSlots ? "held (a writer is committing; readers wait for it)" : "free");
    if (!headerRead) {
        Outf("commit log      unknown (the header does not read)\n");
        return kExitFailed;
    }
    if (h.logStart == h.logEnd)
        Outf("commit log      none pending\n");
    else if (writer)
        Outf("commit log      pending (log %u to %u; the writer is finishing its commit)\n",
             h.logStart, h.logEnd);
    else
        Outf(
            "commit log      pending (log %u to %u) and no writer: a commit was left "
            "unfinished (the next writer to open the file, or qvl recover, finishes or undoes "
            "it)\n",
            h.logStart, h.logEnd);
    return kExitOk;
}

}  // namespace qvl::tool
