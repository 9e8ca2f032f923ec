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
    {"check", qvl::tool::RunCheck},
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qvl::tool;
    // The same bytes on every target: lines end in LF (the CSV form writes its own CRLF).
    UseBinaryStdout();
    Args args;
    std::string error, help;
    if (!ParseArgs(argc, argv, &args, &error)) {
        Complain(error + " (qvl --help shows the usage)");
        return kExitUnreadable;
    }
    if (args.verb.empty() || args.verb == "help") {
        const std::string about = args.operands.empty() ? std::string() : args.operands[0];
        if (!HelpText(about, &help)) {
            Complain("unknown verb '" + about + "'");
            return kExitUnreadable;
        }
        std::fputs(help.c_str(), args.verb.empty() && !args.help ? stderr : stdout);
        return args.verb.empty() && !args.help ? kExitUnreadable : kExitOk;
    }
    for (const Verb& v : kVerbs) {
        if (args.verb != v.name) continue;
        if (args.help) {
            HelpText(args.verb, &help);
            std::fputs(help.c_str(), stdout);
            return kExitOk;
        }
        try {
            return v.run(args);
        } catch (const qvl::CorruptionError& c) {
            // A verb that meets damage it does not report on its own stops here.
            Complain("possible data corruption in the file (site " + std::to_string(c.site) +
                     "); qvl check shows what is damaged");
            return kExitFailed;
        }
    }
    Complain("unknown verb '" + args.verb + "' (qvl --help lists the verbs)");
    return kExitUnreadable;
}
