// Faults the manager meets without the test servers: an SMTP server that
// refuses the mail or hangs up once it has the data (a scripted server on
// loopback), a temporary directory with no room for the mail being sent (a
// small tmpfs over it), and a host killed while it saves its settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ChaineFile.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/platform/tesmo/smtp/SmtpTesting.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TestSeeds.h"

namespace pylo::manager_testing {
namespace {

using Clock = std::chrono::steady_clock;
using EMapi::smtp_testing::SmtpScript;
using testing_support::LoopbackServer;

long Milliseconds(Clock::duration elapsed) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The entries of the temporary directory but the test's own folder.
std::vector<std::string> TemporaryLeftovers(const std::string& root) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Str(TempDirectory()), error)) {
        if (entry.path() != std::filesystem::path(root)) names.push_back(entry.path().string());
    }
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& name : names) all += (all.empty() ? "" : ", ") + name;
    return all;
}

// A message to bob@example.org with the file at path attached.
PyloMsg Outgoing(const std::string& path) {
    PyloMsg msg;
    msg.Recipient().Set("Bob", "bob@example.org", "R-1", "", "", "");
    msg.Data() = "ORDER";
    msg.SetSubject("fault");
    msg.AddFile(Text(path), false);
    return msg;
}

// A manager of this test's settings using provider.
struct Host {
    explicit Host(const char* provider) {
        loaded = manager.LoadSettings() && manager.SetProvider(provider);
    }
    PyloManager manager;
    bool loaded = false;
};

// --- an SMTP server refusing or hanging up --------------------------------

class ManagerSmtpFaults : public ManagerTest {};

TEST_F(ManagerSmtpFaults, SendMessageFailsWithTheServersReasonAndLeavesNoFile) {
    struct Case {
        const char* name;
        const char* command;  // answered so: "." is the end of the data
        std::string answer;   // or kHangUp
        const char* reason;   // in LastError
        bool dataSent;        // the whole message went over the wire first
    };
    const Case cases[] = {
        {"451 after the data", ".", "451 4.3.0 Temporary failure, try again later\r\n",
         "message refused: 451 4.3.0 Temporary failure, try again later", true},
        {"552 after the data", ".", "552 5.3.4 Message size exceeds fixed maximum size\r\n",
         "message refused: 552 5.3.4 Message size exceeds fixed maximum size", true},
        {"hang-up after the data", ".", LoopbackServer::kHangUp,
         "the connection was lost while sending the message", true},
        {"451 to DATA", "DATA", "451 4.3.0 Queue full\r\n", "451 4.3.0 Queue full", false},
        {"552 to RCPT", "RCPT", "552 5.2.2 Mailbox full\r\n",
         "recipient <bob@example.org> refused: 552 5.2.2 Mailbox full", false},
        {"hang-up at DATA", "DATA", LoopbackServer::kHangUp, "the connection was lost", false},
    };
    const std::string file = root_ + "/order.txt";
    WriteFile(file, std::string(100000, 'o'));
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command = c.command;
        SmtpScript script(SmtpScript::kEhloWithAuth, [&](const std::string& line, bool inData) {
            const bool hit =
                command == "." ? inData && line == "." : !inData && line.rfind(command, 0) == 0;
            return hit ? c.answer : std::string();
        });
        LoopbackServer server(LoopbackServer::Script(SmtpScript::kGreeting, script.Reply()));
        ASSERT_NE(server.Port(), 0);
        // A provider of its own per case: a manager keeps the locator of a
        // provider name it already holds.
        const std::string name = "Loopback " + std::to_string(index++);
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << "[" << name << "]\nstore = maildir://" << root_
            << "/mail/loopback/\ntransport = smtp://127.0.0.1:" << server.Port()
            << "\nstarttls = optional\nneed-login = no\naddress = office@example.org\n"
               "timeout = 5\n\n";
        Host host(name.c_str());
        ASSERT_TRUE(host.loaded);

        const auto start = Clock::now();
        EXPECT_FALSE(host.manager.SendMessage(Outgoing(file)));
        const long elapsed = Milliseconds(Clock::now() - start);
        const std::string error = Str(host.manager.LastError());
        EXPECT_NE(error.find("SMTP server 127.0.0.1:" + std::to_string(server.Port()) + ": "),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(script.Got("DATA"), command != "RCPT");
        EXPECT_EQ(script.Data().size() > 1000, c.dataSent);
        EXPECT_EQ(TemporaryLeftovers(root_), std::vector<std::string>());
        EXPECT_EQ(ReadFile(file).size(), 100000u) << "the host's file stays";
        std::cout << "[ figures  ] " << c.name << ": false in " << elapsed << " ms, LastError \""
                  << error << "\"\n";
    }
}

// --- a temporary directory with no room -----------------------------------

// The temporary directory of this test program on a tmpfs of 1 MiB, put
// there before the test's folder is made in it, and taken away after it is
// removed, whatever happened in between. The mail store and the host's
// files lie outside it.
class ManagerFullTemporaryDirectory : public ManagerTest {
protected:
    void SetUp() override {
        temporary_ = Str(TempDirectory());
        if (::mount("tmpfs", temporary_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=1m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs over the temporary directory ("
                         << std::strerror(errno) << "): the test needs root";
        }
        mounted_ = true;
        std::string outside =
            std::filesystem::path(temporary_).parent_path().parent_path().string() +
            "/pylo-manager-outside-XXXXXX";
        ASSERT_NE(::mkdtemp(outside.data()), nullptr);
        outside_ = outside;
        ManagerTest::SetUp();
        std::ofstream(SettingsDir() + "/providers.conf", std::ios::app)
            << "[Outside mail]\nstore = maildir://" << outside_
            << "/mail/\ntransport = local\naddress = office@example.org\n\n";
    }

    void TearDown() override {
        if (!mounted_) return;
        ManagerTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(outside_, ignored);
        if (::umount2(temporary_.c_str(), 0) != 0) ::umount2(temporary_.c_str(), MNT_DETACH);
    }

    std::string temporary_;
    std::string outside_;
    bool mounted_ = false;
};

TEST_F(ManagerFullTemporaryDirectory, SendMessageFailsCleanlyAndSendsNothing) {
    struct Case {
        const char* name;
        std::size_t fileBytes;    // the data file, outside
        std::size_t fillerBytes;  // taken from the tmpfs first
        const char* reason;       // in LastError
    };
    const Case cases[] = {
        // The mail being built in the session's directory fills it.
        {"a data file larger than the room", 4u << 20, 0,
         "cannot write the mail (or read an attached file): No space left on device"},
        // Not even the header file of the message can be written: ToMsg fails,
        // which gives no reason of its own.
        {"the room taken already", 1000, 1u << 20, "the message cannot be made into a mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = outside_ + "/order.bin";
        std::string bytes(c.fileBytes, '\0');
        std::mt19937 random(7);
        for (char& b : bytes) b = static_cast<char>(random());
        WriteFile(file, bytes);
        const std::string filler = root_ + "/filler";
        if (c.fillerBytes != 0) {
            // As much as fits: the write stops when the tmpfs is full.
            WriteFile(filler, std::string(c.fillerBytes, 'f'));
        }
        const std::vector<std::string> before = TemporaryLeftovers(root_);
        Host host("Outside mail");
        ASSERT_TRUE(host.loaded);

        EXPECT_FALSE(host.manager.SendMessage(Outgoing(file)));
        const std::string error = Str(host.manager.LastError());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        const std::string inbox = outside_ + "/mail/bob@example.org";
        std::error_code missing;
        EXPECT_TRUE(!std::filesystem::exists(inbox) ||
                    std::filesystem::is_empty(inbox + "/new", missing))
            << "something was delivered";
        EXPECT_EQ(TemporaryLeftovers(root_), before) << Joined(TemporaryLeftovers(root_));
        EXPECT_EQ(ReadFile(file), bytes) << "the host's file stays";
        std::cout << "[ figures  ] " << c.name << ": false, LastError \"" << error << "\"\n";
        std::filesystem::remove(filler, missing);
    }
}

// --- the settings writer killed --------------------------------------------

// Generation g of the settings a host saves: every value changes with g, so
// that values of two generations cannot pass for one.
struct Generation {
    std::string user;
    std::string password;
    const char* provider;
    bool checkOnStart;
    bool autoRefresh;
    bool keepConnected;
    unsigned long checkTime;
};

Generation Of(std::uint32_t g) {
    return {"user-" + std::to_string(g),
            "secret-" + std::to_string(g) + "-" + std::string(g % 7, 'x'),
            g % 2 == 0 ? "Office mail" : "Archive",
            g % 2 == 0,
            g % 3 == 0,
            g % 5 < 2,
            60 + g};
}

bool Apply(PyloManager& manager, std::uint32_t g) {
    const Generation values = Of(g);
    return manager.SetLoginInfos(values.keepConnected, true, Text(values.user),
                                 Text(values.password)) &&
           manager.SetCheckInfos(values.checkOnStart, values.autoRefresh, values.checkTime) &&
           manager.SetProvider(values.provider);
}

// The generation the settings of manager are, or -1 when they are not one.
long GenerationOf(const PyloManager& manager) {
    const std::string user = Str(manager.UserName());
    if (user.rfind("user-", 0) != 0) return -1;
    const auto g = static_cast<std::uint32_t>(std::stoul(user.substr(5)));
    const Generation values = Of(g);
    const bool whole = manager.UseExplicitLogin() && Str(manager.Password()) == values.password &&
                       Str(manager.Provider()) == values.provider &&
                       manager.CheckOnStart() == values.checkOnStart &&
                       manager.AutoRefresh() == values.autoRefresh &&
                       manager.KeepConnected() == values.keepConnected &&
                       manager.CheckTime() == values.checkTime;
    return whole ? static_cast<long>(g) : -1;
}

std::string Describe(const PyloManager& manager) {
    return "user " + Str(manager.UserName()) + ", password " +
           (manager.Password().IsEmpty()
                ? "empty"
                : "of " + std::to_string(manager.Password().Length()) + " bytes") +
           ", provider " + Str(manager.Provider()) + ", time " +
           std::to_string(manager.CheckTime()) + ", flags " +
           std::to_string(manager.CheckOnStart()) + std::to_string(manager.AutoRefresh()) +
           std::to_string(manager.KeepConnected());
}

struct SaverState {
    std::atomic<std::uint32_t> saving{0};  // the generation being saved
    std::atomic<std::uint32_t> saved{0};   // the last one SaveSettings returned true for
    std::atomic<std::uint32_t> failed{0};
};

class ManagerSettingsKilled : public ManagerTest {};

TEST_F(ManagerSettingsKilled, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewSettings) {
    constexpr int kKills = 60;
    void* memory = ::mmap(nullptr, sizeof(SaverState), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    SaverState& shared = *new (memory) SaverState();
    {
        // An installed host: generation 1 saved, the key of the seal made.
        PyloManager first;
        ASSERT_TRUE(first.LoadSettings());
        ASSERT_TRUE(Apply(first, 1));
        ASSERT_TRUE(first.SaveSettings());
        shared.saved = 1;
        shared.saving = 1;
    }
    std::mt19937_64 random(testing_support::TestSeeds().back());
    int midSave = 0;
    int sawNew = 0;
    long longest = 0;
    const auto start = Clock::now();
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            PyloManager saver;
            saver.LoadSettings();
            for (std::uint32_t g = shared.saving.load() + 1;; ++g) {
                Apply(saver, g);
                shared.saving = g;
                if (saver.SaveSettings()) {
                    shared.saved = g;
                } else {
                    shared.failed.fetch_add(1);
                }
            }
        }
        ASSERT_GT(pid, 0);
        const std::uint32_t before = shared.saved.load();
        // Once the child saves, at a moment of one to two saves' time.
        while (shared.saving.load() == before) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        const std::uint32_t saving = shared.saving.load();
        const std::uint32_t saved = shared.saved.load();
        if (saving != saved) ++midSave;

        const auto load = Clock::now();
        ManagerProbe reader;
        ASSERT_TRUE(reader.LoadSettings());
        longest = std::max(longest, Milliseconds(Clock::now() - load));
        const long g = GenerationOf(reader);
        ASSERT_TRUE(g == static_cast<long>(saved) || g == static_cast<long>(saving))
            << "killed while saving " << saving << " (saved " << saved
            << "), read: " << Describe(reader);
        if (g == static_cast<long>(saving) && saving != saved) ++sawNew;
        EXPECT_EQ(ReadFile(SettingsFile()).find(Of(static_cast<std::uint32_t>(g)).password),
                  std::string::npos)
            << "the password is stored in the clear";
        // The next writer goes on from what is there.
        shared.saving = static_cast<std::uint32_t>(g);
        shared.saved = static_cast<std::uint32_t>(g);
    }
    EXPECT_EQ(shared.failed.load(), 0u);
    std::cout << "[ figures  ] settings writer killed " << kKills << " times in "
              << Milliseconds(Clock::now() - start) << " ms; " << midSave
              << " kills inside a SaveSettings, of which " << sawNew
              << " left the new settings; every load read one whole generation, password opened\n";
    RecordProperty("kills", kKills);
    shared.~SaverState();
    ::munmap(memory, sizeof(SaverState));
}

}  // namespace
}  // namespace pylo::manager_testing
