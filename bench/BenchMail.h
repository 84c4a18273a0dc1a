// What the mail benchmarks share: mailboxes filled straight on disk (as
// Maildirs that Dovecot serves, or that a Maildir store reads), plain mails
// for them, and a bare IMAP client for the baselines.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace pylo::bench {

// The directories of a host's installation in root (settings, keys, data
// and temporary files, each 0700), named to this process by the variables
// the library reads, and an empty root/system.conf to name as the system's
// providers file, so that only the settings directory's providers count.
inline void MakeHostWorld(const std::string& root) {
    for (const char* sub : {"/settings", "/keys", "/data", "/tmp"})
        ::mkdir((root + sub).c_str(), 0700);
    ::setenv("PYLO_SETTINGS_DIR", (root + "/settings").c_str(), 1);
    ::setenv("PYLO_KEY_DIR", (root + "/keys").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    std::ofstream(root + "/system.conf");
}

// A small plain-text mail; marked ones carry the marker of this system.
inline std::string PlainMail(int i, bool marked) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "Return-Path: <sender@pylo.test>\r\n"
                  "From: Sender <sender@pylo.test>\r\n"
                  "To: Receiver <receiver@pylo.test>\r\n"
                  "Subject: %s %d\r\n"
                  "Date: Wed, 23 Dec 2026 10:00:00 +0000\r\n"
                  "Message-ID: <bench-%d@pylo.test>\r\n"
                  "MIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=us-ascii\r\n"
                  "\r\n"
                  "Body of mail %d.\r\n",
                  marked ? "ORXMsg : order" : "Weekly report", i, i, i);
    return buffer;
}

// Makes maildir with new/, cur/ and tmp/, owned by uid:gid.
inline void MakeMaildir(const std::string& maildir, uid_t uid, gid_t gid) {
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
        const std::string dir = maildir + sub;
        ::mkdir(dir.c_str(), 0700);
        if (::chown(dir.c_str(), uid, gid) != 0) {
        }
    }
}

// Puts bytes into maildir/new under a name made of serial, owned by uid:gid.
// Names are new in every run: Dovecot remembers a name it indexed, with the
// size of what it held, after the file is gone.
inline void PutMail(const std::string& maildir, long serial, const std::string& bytes, uid_t uid,
                    gid_t gid) {
    static const long run = static_cast<long>(::time(nullptr));
    char name[160];
    std::snprintf(name, sizeof name, "/new/%ld.M%ldP%ld.bench", run, serial,
                  static_cast<long>(::getpid()));
    const std::string path = maildir + name;
    std::ofstream(path, std::ios::binary) << bytes;
    if (::chown(path.c_str(), uid, gid) != 0) {
    }
}

// Removes every mail of maildir's new/ and cur/ (a Dovecot serving it
// notices at its next look).
inline void EmptyMaildir(const std::string& maildir) {
    for (const char* sub : {"/new", "/cur"}) {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(maildir + sub, ignored)) {
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

// Runs program with its standard input from the file input, output to
// /dev/null, and waits for it; its exit status, or -1.
inline int RunWithInput(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& input) {
    std::vector<std::string> strings = arguments;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (std::string& arg : strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    int status = -1;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        ::waitpid(child, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bare IMAP client session over STARTTLS (openssl s_client) that logs in,
// selects INBOX, sends each of commands and logs out; commandFile is where
// the script is written. (curl 7.88 cannot serve for a batched UID FETCH:
// it stops at the first few hundred literals with "Failure when receiving
// data from the peer".)
struct BareImapClient {
    std::string endpoint;  // host:port
    std::string caFile;
    std::string commandFile;

    void Write(const std::string& login, const std::string& password,
               const std::vector<std::string>& commands) const {
        std::ofstream out(commandFile, std::ios::binary);
        out << "a LOGIN " << login << " " << password << "\r\n"
            << "b SELECT INBOX\r\n";
        int tag = 0;
        for (const std::string& command : commands) out << "c" << ++tag << " " << command << "\r\n";
        out << "d LOGOUT\r\n";
    }

    int Run() const {
        return RunWithInput("/usr/bin/openssl",
                            {"s_client", "-quiet", "-ign_eof", "-starttls", "imap", "-connect",
                             endpoint, "-CAfile", caFile},
                            commandFile);
    }
};

// How many mails maildir holds, in new/ and cur/.
inline std::size_t MailsIn(const std::string& maildir) {
    std::size_t n = 0;
    std::error_code ignored;
    for (const char* sub : {"/new", "/cur"}) {
        for (auto it = std::filesystem::directory_iterator(maildir + sub, ignored);
             it != std::filesystem::directory_iterator(); it.increment(ignored))
            ++n;
    }
    return n;
}

// Where the benchmark's own files go (the managers' settings and data, the
// sessions' private directories): PYLO_BENCH_TMPDIR, else /dev/shm when it
// is a tmpfs, else TMPDIR or /tmp. Made anew; empty when it cannot be.
inline std::string WorkRoot() {
    std::string base;
    if (const char* chosen = std::getenv("PYLO_BENCH_TMPDIR"); chosen && *chosen) {
        base = chosen;
    } else if (struct statfs info{};
               ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC) {
        base = "/dev/shm";
    } else if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        base = tmp;
    } else {
        base = "/tmp";
    }
    std::string pattern = base + "/pylo-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    struct statfs info {};
    const bool tmpfs = ::statfs(pattern.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
    std::printf("benchmark files in %s (%s)\n", base.c_str(), tmpfs ? "a tmpfs" : "not a tmpfs");
    return pattern;
}

}  // namespace pylo::bench
