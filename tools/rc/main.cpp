// pylo-rc: the resource compiler.
//
//   pylo-rc [-o OUT.cpp [--anchor NAME]] [--binary OUT.res] SCRIPT.rcs
//
// Reads a resource script (the language is described in ScriptParser.h and
// tools/rc/README.md) and writes its resource table (ResourceModule.h):
//
//   -o OUT.cpp       as C++ source that embeds the table and registers it in
//                    the ResourceChain of the module it is linked into;
//   --anchor NAME    in that source, also define the extern "C" symbol NAME
//                    (see pylo_add_resources in cmake/PyloResources.cmake);
//   --binary OUT.res as the bare table, a resource module that a program
//                    reads as data with ResourceModule::Open.
//
// At least one output is needed. An output is written to a temporary file
// beside it and renamed into place, so it is never left half written. Exit
// status: 0 on success, 1 when the script has an error (reported on stderr as
// "file:line: error: ...") or an output cannot be written, 2 for a bad
// command line.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rc/ScriptParser.h"
#include "tools/rc/TableWriter.h"

namespace {

int Usage(const std::string& problem) {
    std::cerr << "pylo-rc: " << problem << "\n"
              << "usage: pylo-rc [-o OUT.cpp [--anchor NAME]] [--binary OUT.res] SCRIPT.rcs\n";
    return 2;
}

bool IsIdentifier(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (const char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const char* data, std::size_t size) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data, static_cast<std::streamsize>(size));
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string sourceOut, binaryOut, anchor, script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-o" || arg == "--binary" || arg == "--anchor") {
            if (i + 1 == argc) return Usage(arg + " needs a value");
            std::string& value = arg == "-o" ? sourceOut : arg == "--binary" ? binaryOut : anchor;
            value = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage("unknown option " + arg);
        } else if (script.empty()) {
            script = arg;
        } else {
            return Usage("more than one script given");
        }
    }
    if (script.empty()) return Usage("no script given");
    if (sourceOut.empty() && binaryOut.empty()) return Usage("no output given (-o or --binary)");
    if (!anchor.empty() && !IsIdentifier(anchor)) return Usage("--anchor needs a C identifier");
    if (!anchor.empty() && sourceOut.empty()) return Usage("--anchor needs -o");

    struct stat info;
    std::ifstream in(script, std::ios::binary);
    if (stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !in) {
        std::cerr << script << ": error: cannot open the script\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        std::cerr << script << ": error: cannot read the script\n";
        return 1;
    }

    pylo::rc::Script parsed;
    std::string error;
    if (!pylo::rc::ParseScript(text.str(), script, parsed, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::vector<unsigned char> table;
    if (!pylo::rc::WriteTable(parsed, table, error)) {
        std::cerr << script << ": error: " << error << "\n";
        return 1;
    }
    if (!binaryOut.empty() &&
        !WriteFile(binaryOut, reinterpret_cast<const char*>(table.data()), table.size())) {
        std::cerr << binaryOut << ": error: cannot write the resource module\n";
        return 1;
    }
    if (!sourceOut.empty()) {
        const std::string source = pylo::rc::WriteSource(table, anchor, BaseName(script));
        if (!WriteFile(sourceOut, source.data(), source.size())) {
            std::cerr << sourceOut << ": error: cannot write the source\n";
            return 1;
        }
    }
    return 0;
}
