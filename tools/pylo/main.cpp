// pylo: exchanges messages with other installations by mail, from a terminal
// or a script (see PyloCommand.h, or run pylo --help).
#include <iostream>
#include <string>
#include <vector>

#include "tools/pylo/PyloCommand.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(true);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = pylo::tools::PyloCommand(std::cout, std::cerr).Run(arguments);
    std::cout.flush();
    return status;
}
