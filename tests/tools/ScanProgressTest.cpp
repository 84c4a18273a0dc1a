// ScanProgress as a person sees it: its line on a pseudo-terminal while a
// walk of a real Maildir goes on, and nothing where the output is no
// terminal.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/EMapiSession.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/support/PseudoTerminal.h"
#include "tools/pylo/ScanProgress.h"

namespace {

namespace fs = std::filesystem;
using pylo::tools::ScanProgress;

// A pseudo-terminal: the progress writes on slave, the test reads master.
struct Terminal {
    Terminal() { EXPECT_TRUE(pylo::testing_support::OpenTerminal(master, slave)); }
    ~Terminal() {
        for (int fd : {master, slave}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // What the terminal was sent so far, waiting up to 10 s for until to
    // show in it (empty: only what is there now).
    std::string Read(const std::string& until = std::string()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd in{master, POLLIN, 0};
            if (::poll(&in, 1, until.empty() ? 0 : 50) == 1) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
            } else if (until.empty()) {
                break;
            }
            if (!until.empty() && shown.find(until) != std::string::npos) break;
        }
        return shown;
    }
    int master = -1;
    int slave = -1;
    std::string shown;
};

class ScanProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pylo-progress-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        const fs::path maildir = root_ / "a@pylo.test";
        for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(maildir / sub);
        for (int i = 0; i < 3; ++i) {
            std::ofstream(maildir / "new" / ("170000000" + std::to_string(i) + ".m.pylo"))
                << "From: a@pylo.test\r\nSubject: mail " << i << "\r\n\r\nhello\r\n";
        }
        ASSERT_TRUE(provider_.SetStore(pylo::Chaine(("maildir://" + root_.string()).c_str())));
        ASSERT_TRUE(provider_.SetTransport("local"));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Logs on to the Maildir and walks it to the end.
    void Walk() {
        EMapi::EMapiSession session;
        session.SetProvider(provider_);
        session.SetLoginInfo("a@pylo.test", pylo::Chaine());
        ASSERT_TRUE(session.Logon(false, true, false)) << session.LastError().Text();
        pylo::Chaine id;
        while (session.FindNextMessageID(id)) {
        }
    }

    fs::path root_;
    EMapi::MapiManager provider_;
};

TEST_F(ScanProgressTest, TheLineSaysWhatItWaitsForThenHowManyOfTheListedMailsWereWalked) {
    Terminal terminal;
    ASSERT_GE(terminal.slave, 0);
    ScanProgress progress("scanning", terminal.slave, std::chrono::milliseconds(0));
    // No call yet: what it does, while it waits.
    EXPECT_EQ(terminal.Read("scanning..."), "\r\033[Kscanning...");
    Walk();
    const std::string shown = terminal.Read("3 of 3 mails");
    EXPECT_NE(shown.find("\r\033[Kscanning: 3 of 3 mails, 0 messages read"), std::string::npos)
        << shown;
    progress.Clear();
    const std::string cleared = terminal.Read();
    EXPECT_EQ(cleared.substr(cleared.size() - 4), "\r\033[K") << "the line is cleared";
    // A walk after Clear is no business of its.
    Walk();
    EXPECT_EQ(terminal.Read(), cleared);
}

TEST_F(ScanProgressTest, NothingIsWrittenWhereTheOutputIsNoTerminal) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    {
        ScanProgress progress("scanning", pipe[1], std::chrono::milliseconds(0));
        Walk();
        ::usleep(200000);
    }
    char byte;
    EXPECT_EQ(::read(pipe[0], &byte, 1), -1) << "nothing to read";
    ::close(pipe[0]);
    ::close(pipe[1]);
}

}  // namespace
