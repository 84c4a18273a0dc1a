// Running a program as a child process and collecting one of its outputs.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace pylo::testing_support {

struct ChildResult {
    int status = -1;  // the exit status, or -1 when it did not exit normally
    std::string output;
};

// Runs program with arguments and collects what it writes to `stream`
// (STDOUT_FILENO or STDERR_FILENO). The child gets `environment` when given,
// else this process's environment.
inline ChildResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                              int stream, const std::vector<std::string>* environment = nullptr) {
    std::vector<std::string> strings = arguments;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& arg : strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment == nullptr ? std::vector<std::string>() : *environment;
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    ChildResult run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], stream);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                    environment == nullptr ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    close(pipeFds[0]);
    return run;
}

}  // namespace pylo::testing_support
