// qvl: looks inside Quorvel files from the command line (see cli.h for the verbs, the options
// and the exit statuses).
#include <cstdio>
#include <string>

#include "engine/corruption.h"
#include "tools/qvl/cli.h"
#include "tools/qvl/terminal.h"

namespace {

struct Verb {
    const char* name;
    int (*run)(const qvl::tool::Args&);
};

constexpr Verb kVerbs[] = {
    {"info", qvl::tool::RunInfo},     {"tables", qvl::tool::RunTables},
    {"schema", qvl::tool::RunSchema}, {"dump", qvl::tool::RunDump},
    {"check", qvl::tool::RunCheck},   {"export", qvl::tool::RunExport},
    {"build", qvl::tool::RunBuild},   {"pack", qvl::tool::RunPack},
    {"locks", qvl::tool::RunLocks},   {"recover", qvl::tool::RunRecover},
};

int Run(const qvl::tool::Args& args) {
    using namespace qvl::tool;
    std::string help;
    if (args.version) {
        Out(std::string("qvl ") + QVL_TOOL_VERSION + "\n");
        return kExitOk;
    }
    if (args.verb.empty() || args.verb == "help") {
        const std::string about = args.operands.empty() ? std::string() : args.operands[0];
        if (!HelpText(about, &help)) {
            Complain("unknown verb '" + about + "' (qvl --help lists the verbs)");
            return kExitUnreadable;
        }
        // "qvl" alone is a usage error: the help goes to stderr.
        if (args.verb.empty() && !args.help) {
            std::fputs(help.c_str(), stderr);
            return kExitUnreadable;
        }
        Out(help);
        return kExitOk;
    }
    for (const Verb& v : kVerbs) {
        if (args.verb != v.name) continue;
        if (args.help) {
            HelpText(args.verb, &help);
            Out(help);
            return kExitOk;
        }
        if (const std::string o = OptionNotTaken(args.verb, args); !o.empty()) {
            Complain(args.verb + " does not take " + o + " (" + HelpPointer(args.verb) + ")");
            return kExitUnreadable;
        }
        try {
            return v.run(args);
        } catch (const qvl::CorruptionError& c) {
            // A verb that meets damage it does not report on its own stops here.
            Complain("possible data corruption in the file (site " + std::to_string(c.site) +
                     "); qvl check shows what is damaged" +
                     (args.verb == "dump" ? ", qvl dump --salvage reads past it" : ""));
            return kExitFailed;
        }
    }
    Complain("unknown verb '" + args.verb + "' (qvl --help lists the verbs)");
    return kExitUnreadable;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qvl::tool;
    // The same bytes on every target: lines end in LF (the CSV form writes its own CRLF).
    UseBinaryStdout();
    Args args;
    std::string error;
    if (!ParseArgs(argc, argv, &args, &error)) {
        Complain(error + " (" + HelpPointer(args.verb) + " shows the usage)");
        return kExitUnreadable;
    }
    // Every write to stdout is checked: output cut short by a full disk or a closed pipe is a
    // failure, not success.
    return FinishOutput(Run(args));
}
