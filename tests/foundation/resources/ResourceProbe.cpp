// The child process of the locale tests. ELoc takes the system language once
// per process, so each locale is tried in a process of its own, started with
// exactly the environment under test.
//
//   resource_probe string ID             the language id, a line feed, then
//                                        Chaine(MakeResourceId(ID))
//   resource_probe format ID INSERT...   the language id, a line feed, then
//                                        FormatResource of ID; exit status 3
//                                        when formatting fails
//
// Texts are written as their Windows-1252 bytes. The core module's strings
// (message/pylo.rcs) are compiled in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/Chaine.h"
#include "foundation/resources/ELoc.h"
#include "foundation/resources/FormatResource.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const auto id = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    std::printf("%u\n", static_cast<unsigned>(pylo::ELoc::Instance().language));
    pylo::Chaine text;
    if (std::strcmp(argv[1], "string") == 0) {
        text = pylo::Chaine(pylo::MakeResourceId(id));
    } else if (std::strcmp(argv[1], "format") == 0) {
        const std::vector<const char*> inserts(argv + 3, argv + argc);
        if (!pylo::FormatResourceInserts(text, id, inserts.data(), inserts.size())) return 3;
    } else {
        return 2;
    }
    std::fwrite(text.Text(), 1, text.Length(), stdout);
    return 0;
}
