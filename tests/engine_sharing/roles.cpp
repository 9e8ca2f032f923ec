// The roles a child copy of the test program can play.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/lock_protocol.h"
#include "tests/engine_sharing/sharing_util.h"

namespace qvl::test {

int RunRole(const std::string& role, const std::vector<std::string>& args) {
    try {
        if (role == "reader" && args.size() == 3) {
            // reader <file> <ready signal> <go signal>: holds a reader slot
            // until told to go.
            auto f = OpenFile(args[0]);
            if (!f) return 2;
            if (HeaderRefresh(*f, true) != 0) return 3;
            Signal(args[1], std::to_string(f->os.LockSlot()));
            if (!AwaitSignal(args[2])) return 4;
            Release(*f);
            return 0;
        }
        if (role == "writer" && args.size() == 4) {
            // writer <file> <key> <started signal> <done signal>: inserts
            // the key and commits, signalling before and after.
            auto f = OpenFile(args[0]);
            if (!f) return 2;
            EnterWriterMode(*f);
            Put(*f, args[1], "from " + role);
            Signal(args[2]);
            const int error = LeaveWriterMode(*f);
            Signal(args[3]);
            return error == 0 ? 0 : 5;
        }
        if (role == "closer" && args.size() == 2) {
            // closer <file> <key>: inserts the key, commits and closes the file as the table
            // layer does, cutting it back to its content.
            auto f = OpenFile(args[0]);
            if (!f) return 2;
            EnterWriterMode(*f);
            Put(*f, args[1], "from " + role);
            if (LeaveWriterMode(*f) != 0) return 5;
            return TruncateToContent(*f) == 0 ? 0 : 6;
        }
        if (role == "holder" && args.size() == 4) {
            // holder <file> <key> <held signal> <go signal>: takes the
            // writer byte, waits, then inserts and commits.
            auto f = OpenFile(args[0]);
            if (!f) return 2;
            EnterWriterMode(*f);
            if (HeaderRefresh(*f, true) != 0) return 3;
            Signal(args[2]);
            if (!AwaitSignal(args[3])) return 4;
            Put(*f, args[1], "held");
            return LeaveWriterMode(*f) == 0 ? 0 : 5;
        }
        if (role == "second-writer" && args.size() == 3) {
            // second-writer <file> <started signal> <got signal>
            auto f = OpenFile(args[0]);
            if (!f) return 2;
            EnterWriterMode(*f);
            Signal(args[1]);
            if (HeaderRefresh(*f, true) != 0) return 3;
            Signal(args[2], Has(*f, "first") ? "saw first" : "missed first");
            return LeaveWriterMode(*f) == 0 ? 0 : 5;
        }
    } catch (...) {
        return 9;
    }
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 1;
}

}  // namespace qvl::test
