// The main of a benchmark that runs against the test mail servers.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "bench/RatioTable.h"
#include "tests/fixture/mailservers/MailServers.h"

namespace pylo::bench {

// Runs run on the servers that the environment names, or says that the
// benchmarks called what were skipped and why; then prints table. The
// exit code of the benchmark program: 0 either way, since a row that could
// not be measured is said so in the output.
inline int MainOnServers(const char* what, void (*run)(const pylo::testing_support::MailServers&),
                         RatioTable& table) {
    std::string error;
    if (std::optional<pylo::testing_support::MailServers> servers =
            pylo::testing_support::MailServers::FromEnvironment(&error)) {
        run(*servers);
    } else {
        std::printf("%s benchmarks skipped: %s\n", what, error.c_str());
    }
    table.Print();
    return 0;
}

}  // namespace pylo::bench
