// DovecotControl: the test servers' Dovecot killed, stopped and started again
// by a test, as fast as a fault test that does it a hundred times needs.
//
// Kill stops the master with SIGSTOP (so that it starts nothing more), sends
// SIGKILL to every process it started and to itself, and returns once none
// of them runs any more: the connections they served are closed by then.
// The processes are found by their parent and, like stop.sh's orphans, as
// Dovecot programs working or chrooted inside the state directory; nothing
// else is signalled. The dead master stays a zombie until the system reaps
// it, which would make a new Dovecot refuse to start, so Kill removes its
// pid file.
//
// A process killed between creating a Maildir's dotlock (dovecot-uidlist.lock,
// opened with O_EXCL) and writing its pid into it leaves an empty lock, which
// Dovecot takes for stale only after two minutes: until then every SELECT
// that has new mail to take in waits (a lock with a dead pid goes after 2 s).
// Such a crashed server cannot serve the mailbox for that long, whatever the
// client does. These tests are about the client, so Kill and Stop remove the
// dotlocks the processes they killed held: once no Dovecot process is left,
// every dovecot-uidlist.lock under the state directory's mail/ is one.
//
// Stop asks the master to shut down (dovecot stop) and waits until it has
// ended; the login and mail processes of connections made before outlive it
// (Dovecot leaves them to finish their clients), so Stop kills those too, as
// stop.sh does with orphans, and returns once none runs any more.
//
// Start runs Dovecot on the state directory's configuration again and
// returns once its IMAP port (STARTTLS) greets. Both are bounded (about 10 s)
// and return false when the servers do not do as asked in time.
//
// Only one thread or process uses one state directory's Dovecot this way at a
// time; the tests that do run alone (RUN_SERIAL), since every other test of
// the servers would see them go away.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pylo::testing_support {

class DovecotControl {
public:
    DovecotControl(std::string stateDir, int imapPort)
        : stateDir_(std::move(stateDir)), imapPort_(imapPort) {}

    bool Kill() const {
        const pid_t master = MasterPid();
        if (master <= 0) return false;
        ::kill(master, SIGSTOP);
        std::vector<pid_t> victims = Processes(master);
        victims.push_back(master);
        if (!KillAll(victims, std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            return false;
        }
        ::unlink((stateDir_ + "/run/master.pid").c_str());
        RemoveDeadLocks();
        return true;
    }

    bool Stop() const {
        const pid_t master = MasterPid();
        if (master <= 0) return false;
        if (RunDovecot({"-c", Configuration(), "stop"}) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Running(master)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!KillAll(Processes(master), deadline)) return false;
        RemoveDeadLocks();
        return true;
    }

    bool Start() const {
        if (RunDovecot({"-c", Configuration()}) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Greets()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The pid of the running master; 0 when there is none.
    pid_t MasterPid() const {
        std::ifstream in(stateDir_ + "/run/master.pid");
        long pid = 0;
        in >> pid;
        return pid > 0 && Running(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
    }

private:
    std::string Configuration() const { return stateDir_ + "/dovecot/dovecot.conf"; }

    // Sends SIGKILL to every one of victims; whether all are gone by deadline.
    static bool KillAll(const std::vector<pid_t>& victims,
                        std::chrono::steady_clock::time_point deadline) {
        for (const pid_t pid : victims) ::kill(pid, SIGKILL);
        for (const pid_t pid : victims) {
            while (Running(pid)) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

    // The Maildir dotlocks under mail/, once their holders are all dead.
    void RemoveDeadLocks() const {
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(stateDir_ + "/mail", error);
        for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (it->path().filename() == "dovecot-uidlist.lock") {
                std::filesystem::remove(it->path(), ignored);
            }
        }
    }

    static std::string Link(const std::string& path) {
        char buffer[4096];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // The state field and the parent of /proc/<pid>/stat; false when the
    // process is gone.
    // Read with read(2): a process that dies between the open and the read
    // makes it fail with ESRCH, which an ifstream's buffer turns into an
    // exception.
    static bool Stat(pid_t pid, char& state_r, pid_t& parent_r) {
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(),
                              O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (n <= 0) return false;
        const std::string text(buffer, static_cast<std::size_t>(n));
        // The command name, in parentheses, may hold anything: fields start
        // after its last ")".
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 > text.size()) return false;
        state_r = text[close + 2];
        parent_r = static_cast<pid_t>(std::atol(text.c_str() + close + 4));
        return true;
    }

    // Alive and not a zombie.
    static bool Running(pid_t pid) {
        char state = 0;
        pid_t parent = 0;
        return Stat(pid, state, parent) && state != 'Z' && state != 'X';
    }

    bool Inside(const std::string& path) const {
        return path == stateDir_ || path.rfind(stateDir_ + "/", 0) == 0;
    }

    // The children of master, and the Dovecot programs working inside the
    // state directory (those of an earlier master included).
    std::vector<pid_t> Processes(pid_t master) const {
        std::vector<pid_t> found;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return found;
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0 || pid == master) continue;
            char state = 0;
            pid_t parent = 0;
            if (!Stat(pid, state, parent)) continue;
            const std::string base = std::string("/proc/") + entry->d_name;
            const bool dovecot = Link(base + "/exe").rfind("/usr/lib/dovecot/", 0) == 0;
            if (parent == master ||
                (dovecot && (Inside(Link(base + "/cwd")) || Inside(Link(base + "/root"))))) {
                found.push_back(pid);
            }
        }
        ::closedir(proc);
        return found;
    }

    // Runs the Dovecot program with its output to /dev/null (the daemon it
    // leaves would hold a pipe open); its exit status.
    static int RunDovecot(const std::vector<std::string>& arguments) {
        std::vector<std::string> strings = arguments;
        std::vector<char*> argv = {const_cast<char*>("/usr/sbin/dovecot")};
        for (std::string& arg : strings) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        const int spawned =
            posix_spawn(&pid, "/usr/sbin/dovecot", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    // Whether the IMAP port sends its greeting within a second.
    bool Greets() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(imapPort_));
        bool greeted = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd wait = {fd, POLLIN, 0};
            char buffer[64];
            if (::poll(&wait, 1, 1000) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                greeted = n >= 4 && std::string(buffer, 4) == "* OK";
            }
        }
        ::close(fd);
        return greeted;
    }

    std::string stateDir_;
    int imapPort_;
};

}  // namespace pylo::testing_support
