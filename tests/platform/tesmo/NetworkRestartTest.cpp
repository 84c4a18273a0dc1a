// The fixture's Dovecot stopped in the middle of a walk (after List, before
// FetchMessage): the calls fail cleanly, and once Dovecot is back a new Open
// works. Stops and starts the Dovecot of the servers.env it is given, which
// is why CTest runs it alone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/tesmo/ImapStore.h"
#include "platform/tesmo/Pop3Store.h"
#include "tests/fixture/mailservers/MailServers.h"
#include "tests/platform/tesmo/NetworkTestSupport.h"

namespace {

using pylo::testing_support::MailServers;

// Runs the Dovecot program with its output to /dev/null (it leaves a daemon
// behind that would hold a pipe open); its exit status.
int RunDovecot(const std::vector<std::string>& arguments) {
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
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether something accepts connections on 127.0.0.1:port.
bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

bool WaitFor(bool listening, int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Listening(port) == listening) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t MasterPid(const std::string& stateDir) {
    const std::string text = pylo::testing_support::ReadFile(stateDir + "/run/master.pid");
    return static_cast<pid_t>(std::atol(text.c_str()));
}

bool WaitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Kills the Dovecot processes (programs under /usr/lib/dovecot) that work or
// are chrooted inside stateDir, as stop.sh's stop_state does with orphans.
void KillDovecotLeftovers(const std::string& stateDir) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    auto link = [](const std::string& path) {
        char buffer[4096];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    };
    auto inside = [&](const std::string& path) {
        return path == stateDir || path.rfind(stateDir + "/", 0) == 0;
    };
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        if (link(base + "/exe").rfind("/usr/lib/dovecot/", 0) != 0) continue;
        if (inside(link(base + "/cwd")) || inside(link(base + "/root"))) ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
}

struct Way {
    const char* scheme;
    const char* user;
};

class NetworkRestartTest : public ::testing::TestWithParam<Way> {};

TEST_P(NetworkRestartTest, DovecotStoppedDuringAWalk) {
    std::string error;
    auto servers = MailServers::FromEnvironment(&error);
    ASSERT_TRUE(servers) << error;
    const std::string scheme = GetParam().scheme;
    const bool imap = scheme == "imaps";
    const int port = imap ? servers->imapsPort : servers->pop3sPort;
    const auto* user = servers->User(GetParam().user);
    ASSERT_NE(user, nullptr);
    const std::string conf = servers->stateDir + "/dovecot/dovecot.conf";
    char pattern[] = "/tmp/pylo-network-restart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string privateDir = pattern;

    const std::string tag = pylo::testing_support::UniqueTag("restart");
    const EMapi::MapiManager provider = pylo::testing_support::NetworkProvider(
        scheme + "://127.0.0.1:" + std::to_string(port), EMapi::MapiManager::StartTls::Required,
        servers->caCert, 2);
    const EMapi::MailCredentials who{user->address.c_str(), user->password};
    std::unique_ptr<EMapi::MailStore> store;
    if (imap) {
        store = std::make_unique<EMapi::ImapStore>();
    } else {
        store = std::make_unique<EMapi::Pop3Store>();
    }
    pylo::Chaine failure;
    // The first login makes the user's Maildir; the mail comes after it.
    ASSERT_TRUE(store->Open(provider, who, user->address.c_str(), privateDir, failure))
        << failure.Text();
    pylo::testing_support::DropMail(user->maildir, pylo::testing_support::MakeMail(tag), tag);
    ASSERT_TRUE(store->Refresh(failure)) << failure.Text();
    std::vector<EMapi::StoreEntry> entries;
    ASSERT_TRUE(store->List(entries, true, failure)) << failure.Text();
    const EMapi::StoreEntry* entry = pylo::testing_support::FindSubject(entries, tag);
    ASSERT_NE(entry, nullptr);
    const pylo::Chaine id = entry->id;

    // The master ends after its children (shutdown_clients), so once it is
    // gone no process serves the open connection any more.
    const pid_t master = MasterPid(servers->stateDir);
    ASSERT_GT(master, 0);
    ASSERT_EQ(RunDovecot({"-c", conf, "stop"}), 0);
    const bool stopped = WaitForExit(master) && WaitFor(false, port);
    // The login and mail processes of connections made before outlive the
    // master (they are left to finish their clients); stop.sh kills such
    // leftovers too.
    KillDovecotLeftovers(servers->stateDir);
    EMapi::MessageFile file;
    const auto start = std::chrono::steady_clock::now();
    const bool fetched = store->FetchMessage(id, file, failure);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Whatever happens, Dovecot comes back for the other tests.
    const int started = RunDovecot({"-c", conf});
    ASSERT_TRUE(stopped) << "Dovecot did not stop";
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(WaitFor(true, port)) << "Dovecot did not come back";

    EXPECT_FALSE(fetched);
    EXPECT_FALSE(file.IsSet());
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_NE(std::string(failure.Text()).find("127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << failure.Text();
    EXPECT_EQ(std::string(failure.Text()).find(user->password), std::string::npos);
    std::string header;
    EXPECT_FALSE(store->FetchHeader(id, header, failure) && imap);
    store->Close();

    // Dovecot answers a moment after its ports open: try for a few seconds.
    bool reopened = false;
    for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
        reopened = store->Open(provider, who, user->address.c_str(), privateDir, failure);
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reopened) << failure.Text();
    ASSERT_TRUE(store->FetchMessage(id, file, failure)) << failure.Text();
    file.Reset();
    EXPECT_TRUE(store->Delete(id, failure)) << failure.Text();
    store->Close();
    ::rmdir(privateDir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Ways, NetworkRestartTest,
                         ::testing::Values(Way{"imaps", "carol"}, Way{"pop3s", "carol"}),
                         [](const ::testing::TestParamInfo<Way>& info) {
                             return std::string(info.param.scheme);
                         });

}  // namespace
