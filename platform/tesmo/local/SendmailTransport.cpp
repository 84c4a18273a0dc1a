#include "platform/tesmo/local/SendmailTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace EMapi {

namespace {

using pylo::Chaine;
using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Without a process descriptor to wait on, the child's end is polled for
// at this interval.
constexpr int kPollMilliseconds = 10;

// A descriptor that becomes readable when the child ends, or -1 (kernels
// before 5.3). Through syscall(): glibc 2.36's <sys/pidfd.h> declares
// pidfd_open without extern "C", so from C++ the call does not link.
int OpenProcessFd(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// fd moved above the standard descriptors (close-on-exec), so that the
// child's dup2 onto 0, 1 and 2 can never meet it there. -1 on failure.
int AboveStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void Keep(std::string& output_r, const char* data, std::size_t size) {
    const std::size_t room = SendmailTransport::kMaxOutput - output_r.size();
    output_r.append(data, size < room ? size : room);
}

// The program's output on one line: control bytes become blanks, runs of
// blanks one blank, none at either end.
Chaine OneLine(const std::string& output) {
    std::string line;
    for (const char c : output) {
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ';
        if (blank) {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return Chaine(line.c_str());
}

struct Outcome {
    bool exited = false;
    bool timedOut = false;
    bool statusKnown = true;
    int status = 0;
    std::uint32_t timeoutSeconds = 0;
    std::string output;
};

// Reads what the child writes until it has ended (or the deadline passed:
// then its process group is killed), and reaps it.
void Collect(pid_t pid, int outputFd, Clock::time_point deadline, Outcome& outcome) {
    const int pidFd = OpenProcessFd(pid);
    bool outputOpen = true;
    char buffer[4096];
    const auto drain = [&] {
        for (;;) {
            const ssize_t got = read(outputFd, buffer, sizeof buffer);
            if (got > 0) {
                Keep(outcome.output, buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) outputOpen = false;
            return;
        }
    };
    for (;;) {
        const pid_t reaped = waitpid(pid, &outcome.status, WNOHANG);
        if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
            // The host may reap children itself (SIGCHLD ignored): no status.
            outcome.statusKnown = reaped == pid;
            outcome.exited = true;
            // What the program wrote is in the pipe; a descendant that still
            // holds the pipe open is not waited for.
            if (outputOpen) drain();
            break;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            outcome.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
            }
            if (outputOpen) drain();
            break;
        }
        long wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        pollfd fds[2];
        nfds_t count = 0;
        if (outputOpen) fds[count++] = pollfd{outputFd, POLLIN, 0};
        if (pidFd >= 0) {
            fds[count++] = pollfd{pidFd, POLLIN, 0};
        } else if (wait > kPollMilliseconds) {
            wait = kPollMilliseconds;
        }
        const int ready = poll(fds, count, static_cast<int>(wait));
        if (ready > 0 && outputOpen && fds[0].revents != 0) drain();
    }
    if (pidFd >= 0) close(pidFd);
}

Chaine Describe(const Chaine& program, const Outcome& outcome) {
    const Chaine name = Chaine("the sendmail program ") + program;
    Chaine text;
    if (outcome.timedOut) {
        text = name + Chaine(" did not finish within ") +
               Chaine(std::to_string(outcome.timeoutSeconds).c_str()) +
               Chaine(" s and was killed (SIGKILL)");
    } else if (!outcome.statusKnown) {
        text = name + Chaine(" ended, but its exit status could not be read");
    } else if (WIFSIGNALED(outcome.status)) {
        const int signal = WTERMSIG(outcome.status);
        const char* abbreviation = sigabbrev_np(signal);
        text = name + Chaine(" was ended by signal ") + Chaine(std::to_string(signal).c_str());
        if (abbreviation != nullptr) text += Chaine(" (SIG") + Chaine(abbreviation) + Chaine(")");
    } else {
        text = name + Chaine(" failed with exit status ") +
               Chaine(std::to_string(WEXITSTATUS(outcome.status)).c_str());
    }
    const Chaine output = OneLine(outcome.output);
    if (!output.IsEmpty()) text += Chaine(": ") + output;
    return text;
}

}  // namespace

bool SendmailTransport::IsSafeAddress(const Chaine& address) {
    if (address.IsEmpty() || address.Text()[0] == '-') return false;
    for (std::uint32_t i = 0; i < address.Length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(address.Text()[i]);
        if (c < 0x21 || c > 0x7E || c == '<' || c == '>') return false;
    }
    return true;
}

bool SendmailTransport::Send(const MapiManager& provider, const MailCredentials& /*who*/,
                             const Envelope& envelope, const std::string& messagePath,
                             Chaine& error_r, SizeLimit* limit_r) {
    const Chaine program = provider.SendmailProgram();
    if (program.IsEmpty() || program.Text()[0] != '/') {
        error_r = Chaine("the provider's transport is not a sendmail program");
        return false;
    }
    if (envelope.recipients.empty()) {
        error_r = Chaine("the mail has no recipient");
        return false;
    }
    if (!IsSafeAddress(envelope.from)) {
        error_r = Chaine("the sender's address cannot be given to the sendmail program");
        return false;
    }
    for (const Chaine& recipient : envelope.recipients) {
        if (!IsSafeAddress(recipient)) {
            error_r = Chaine("a recipient's address cannot be given to the sendmail program");
            return false;
        }
    }

    const int in = AboveStandard(open(messagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in < 0) {
        error_r = Chaine("cannot open the mail to send ") + Chaine(messagePath.c_str()) +
                  Chaine(": ") + Chaine(std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (fstat(in, &info) != 0) {
        error_r = Chaine("cannot examine the mail to send: ") + Chaine(std::strerror(errno));
        close(in);
        return false;
    }
    if (!FitsProviderLimit(provider, static_cast<std::uint64_t>(info.st_size), error_r, limit_r)) {
        close(in);
        return false;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        error_r =
            Chaine("cannot make a pipe for the sendmail program: ") + Chaine(std::strerror(errno));
        close(in);
        return false;
    }
    const int readEnd = pipeFds[0];
    const int writeEnd = AboveStandard(pipeFds[1]);
    if (writeEnd < 0 || fcntl(readEnd, F_SETFL, O_NONBLOCK) != 0) {
        error_r =
            Chaine("cannot make a pipe for the sendmail program: ") + Chaine(std::strerror(errno));
        close(in);
        close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
        return false;
    }

    std::vector<std::string> strings = {std::string(program.Text()), "-i", "-f",
                                        std::string(envelope.from.Text()), "--"};
    for (const Chaine& recipient : envelope.recipients) strings.emplace_back(recipient.Text());
    std::vector<char*> argv;
    for (std::string& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string path = kPath;
    char* envp[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(provider.Timeout());
    const int spawned = posix_spawn(&pid, program.Text(), &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    close(writeEnd);
    if (spawned != 0) {
        close(readEnd);
        error_r = Chaine("cannot run the sendmail program ") + program + Chaine(": ") +
                  Chaine(std::strerror(spawned));
        return false;
    }

    Outcome outcome;
    outcome.timeoutSeconds = provider.Timeout();
    Collect(pid, readEnd, deadline, outcome);
    close(readEnd);
    if (outcome.exited && outcome.statusKnown && WIFEXITED(outcome.status) &&
        WEXITSTATUS(outcome.status) == 0)
        return true;
    error_r = Describe(program, outcome);
    return false;
}

}  // namespace EMapi
