// What the tests of the pylo command share: one run of the command as a
// child process, as installation "a" or "b" (own settings, key and address;
// one local mail root for both), in a temporary folder per test; its
// standard error a file, or a pseudo-terminal when the test looks at what a
// person would see.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/PseudoTerminal.h"

namespace pylo::command_testing {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PyloCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pylo-command-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs pylo as the installation `who` ("a" or "b": own settings, key and
    // address, one local mail root for both), with input on standard input.
    // With a file size limit, no file of the run grows past it: a write that
    // would fails (SIGXFSZ is ignored), as on a full disk.
    Outcome Pylo(const std::string& who, const std::vector<std::string>& arguments,
                 const std::string& input = std::string(),
                 const std::vector<std::string>& extra = {},
                 rlim_t fileSizeLimit = RLIM_INFINITY) const {
        return Run(who, arguments, input, extra, fileSizeLimit, -1);
    }

    // Runs pylo as Pylo does, and kills it (SIGKILL) killAfterMicroseconds
    // after it started, unless it ended before. status is -1 for a run
    // killed so.
    Outcome PyloKilled(const std::string& who, const std::vector<std::string>& arguments,
                       long killAfterMicroseconds) const {
        return Run(who, arguments, std::string(), {}, RLIM_INFINITY, killAfterMicroseconds);
    }

    // Runs pylo as Pylo does, with its standard error on a pseudo-terminal:
    // err holds every byte the terminal was sent (line ends as written,
    // without CR added).
    Outcome PyloOnTerminal(const std::string& who,
                           const std::vector<std::string>& arguments) const {
        return Run(who, arguments, std::string(), {}, RLIM_INFINITY, -1, true);
    }

    // Runs pylo as Pylo does and, while it runs, meanwhile(what it wrote to
    // standard output so far) every 50 ms until that returns true; then
    // sends the run signal and waits for it to end. status is -1 for a run that did not
    // exit (killed by the signal).
    using Meanwhile = std::function<bool(const std::string& out)>;
    Outcome PyloSignalled(const std::string& who, const std::vector<std::string>& arguments,
                          const Meanwhile& meanwhile, int signal) const {
        return Run(who, arguments, std::string(), {}, RLIM_INFINITY, -1, false, &meanwhile, signal);
    }

    fs::path root_;

private:
    Outcome Run(const std::string& who, const std::vector<std::string>& arguments,
                const std::string& input, const std::vector<std::string>& extra,
                rlim_t fileSizeLimit, long killAfterMicroseconds, bool terminal = false,
                const Meanwhile* meanwhile = nullptr, int signal = 0) const {
        const fs::path io = root_ / ("io-" + who);
        fs::create_directories(io);
        std::ofstream(io / "in", std::ios::binary) << input;
        std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin",
            "XDG_DATA_HOME=" + (root_ / "mail-root").string(),
            "PYLO_SETTINGS_DIR=" + (root_ / who / "settings").string(),
            "PYLO_KEY_DIR=" + (root_ / who / "keys").string(),
            "PYLO_LOCAL_ADDRESS=" + who + "@pylo.test",
            "PYLO_SITE=site-" + who,
            "PYLO_FOLDER=ACME",
            "TMPDIR=" + (root_ / "tmp").string(),
        };
        fs::create_directories(root_ / "tmp");
        // The first of two entries of one name is the one getenv finds.
        environment.insert(environment.begin(), extra.begin(), extra.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> strings = arguments;
        std::vector<char*> argv = {const_cast<char*>(PYLO_COMMAND)};
        for (std::string& argument : strings) argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (io / "in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int master = -1;
        int slave = -1;
        if (terminal) {
            EXPECT_TRUE(pylo::testing_support::OpenTerminal(master, slave));
            posix_spawn_file_actions_adddup2(&actions, slave, 2);
        } else {
            posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        Outcome run;
        pid_t pid = 0;
        // The child takes the limit and the ignored signal from this process,
        // which has them only while it starts the child.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        struct sigaction ignore {
        }, previous{};
        ignore.sa_handler = SIG_IGN;
        if (fileSizeLimit != RLIM_INFINITY) {
            const rlimit limited{fileSizeLimit, saved.rlim_max};
            EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            sigaction(SIGXFSZ, &ignore, &previous);
        }
        const int spawned =
            posix_spawn(&pid, PYLO_COMMAND, &actions, nullptr, argv.data(), envp.data());
        if (fileSizeLimit != RLIM_INFINITY) {
            setrlimit(RLIMIT_FSIZE, &saved);
            sigaction(SIGXFSZ, &previous, nullptr);
        }
        if (slave >= 0) ::close(slave);
        std::string shown;
        if (spawned == 0 && master >= 0) {
            // Until the child and everything it started let go of the
            // terminal: then the master reads EIO.
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                shown.append(buffer, static_cast<std::size_t>(n));
            }
        }
        if (master >= 0) ::close(master);
        if (spawned == 0) {
            if (meanwhile != nullptr) {
                while (!(*meanwhile)(ReadAll(io / "out"))) usleep(50'000);
                kill(pid, signal);
            }
            if (killAfterMicroseconds >= 0) {
                usleep(static_cast<useconds_t>(killAfterMicroseconds));
                kill(pid, SIGKILL);
            }
            int status = 0;
            if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
                run.status = WEXITSTATUS(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        run.out = ReadAll(io / "out");
        run.err = terminal ? shown : ReadAll(io / "err");
        return run;
    }
};

}  // namespace pylo::command_testing
