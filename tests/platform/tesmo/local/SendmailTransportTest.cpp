// The sendmail transport, against small fake sendmail programs (shell scripts
// written into the test's temporary directory, run through their #! line).
// The child's environment is clean, so each script has its output directory
// written into it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/local/SendmailTransport.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/platform/tesmo/local/MaildirTesting.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using EMapi::Envelope;
using EMapi::MailCredentials;
using EMapi::SendmailTransport;
using pylo::Chaine;
using pylo::testing_support::ReadAll;
using pylo::testing_support::WriteAll;

// Every byte value but the ones a shell's read of a here-document could
// change: the mail must arrive as it is.
std::string MailBytes() {
    std::string mail = "From: sender@example.org\r\nSubject: test\r\n\r\n.\r\nline\n.\n";
    for (int c = 1; c < 256; ++c) mail += static_cast<char>(c);
    mail += std::string(1, '\0') + "after a zero byte\r\n";
    return mail;
}

class SendmailTest : public pylo::testing_support::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        out_ = dir_ + "/out";
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        messagePath_ = dir_ + "/message.eml";
        WriteAll(messagePath_, MailBytes());
        envelope_.from = "sender@example.org";
        envelope_.recipients = {"alice@example.org", "bob@example.net"};
    }

    // Writes an executable script of that body (after "#!/bin/sh"), "@OUT@"
    // replaced by the output directory, and makes it the provider's program.
    void UseScript(std::string body) {
        for (std::size_t at = body.find("@OUT@"); at != std::string::npos;
             at = body.find("@OUT@", at))
            body.replace(at, 5, out_);
        const std::string path = dir_ + "/sendmail";
        WriteAll(path, "#!/bin/sh\n" + body);
        ASSERT_EQ(chmod(path.c_str(), 0700), 0);
        UseProgram(path);
    }
    void UseProgram(const std::string& path) {
        ASSERT_TRUE(provider_.SetTransport(Chaine(("sendmail:" + path).c_str())));
        ASSERT_EQ(std::string(provider_.SendmailProgram().Text()), path);
    }

    bool Send(Chaine& error) {
        return SendmailTransport().Send(provider_, MailCredentials{}, envelope_, messagePath_,
                                        error);
    }

    static constexpr const char* kRecorder =
        "printf '%s\\n' \"$@\" > @OUT@/argv\n"
        "cat > @OUT@/stdin\n"
        "env > @OUT@/env\n"
        "exit 0\n";

    EMapi::MapiManager provider_;
    Envelope envelope_;
    std::string out_;
    std::string messagePath_;
};

TEST_F(SendmailTest, RunsTheProgramWithFixedArgumentsAndTheMailOnStdin) {
    UseScript(kRecorder);
    pylo::testing_support::EnvironmentValue marker("PYLO_SENDMAIL_TEST_MARKER", "leaked");
    Chaine error;
    ASSERT_TRUE(Send(error)) << error.Text();
    EXPECT_EQ(ReadAll(out_ + "/argv"),
              "-i\n-f\nsender@example.org\n--\nalice@example.org\nbob@example.net\n");
    EXPECT_TRUE(ReadAll(out_ + "/stdin") == MailBytes());
    const std::string env = ReadAll(out_ + "/env");
    EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("PYLO_SENDMAIL_TEST_MARKER"), std::string::npos) << env;
    EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST_F(SendmailTest, UnsafeAddressesAreRefusedBeforeAnythingRuns) {
    UseScript(kRecorder);
    const std::string refused[] = {
        "-oQ/tmp/x@y", "-t",    "",        "a b@c",   "a\tb@c",         "a\nb@c",  "a<b@c",
        "a>b@c",       "<a@b>", "a\x7F@c", "a\x80@c", "r\xE9sum\xE9@c", "a\x01@c", "a@c\r",
    };
    for (const std::string& address : refused) {
        SCOPED_TRACE(address);
        for (const bool asSender : {false, true}) {
            envelope_.from = asSender ? Chaine(address.c_str()) : Chaine("sender@example.org");
            envelope_.recipients = {"alice@example.org"};
            if (!asSender) envelope_.recipients.push_back(Chaine(address.c_str()));
            Chaine error;
            EXPECT_FALSE(Send(error));
            EXPECT_NE(std::string(error.Text()).find("cannot be given"), std::string::npos)
                << error.Text();
            EXPECT_FALSE(std::filesystem::exists(out_ + "/argv"));
        }
    }
    envelope_.recipients.clear();
    envelope_.from = "sender@example.org";
    Chaine error;
    EXPECT_FALSE(Send(error));
    EXPECT_FALSE(std::filesystem::exists(out_ + "/argv"));
}

TEST_F(SendmailTest, FailuresOfTheProgramAreReported) {
    struct Case {
        const char* label;
        const char* script;
        const char* expected;  // in the error text
    };
    const Case cases[] = {
        {"exit status", "cat > /dev/null\necho 'queue file write error' >&2\nexit 75\n",
         "failed with exit status 75: queue file write error"},
        {"exit status and stdout", "echo 'line one'\necho 'line two' >&2\nexit 1\n",
         "exit status 1: line one line two"},
        {"signal", "kill -TERM $$\n", "signal 15 (SIGTERM)"},
        {"no output", "exit 64\n", "failed with exit status 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UseScript(c.script);
        Chaine error;
        EXPECT_FALSE(Send(error));
        EXPECT_NE(std::string(error.Text()).find(c.expected), std::string::npos) << error.Text();
        EXPECT_NE(std::string(error.Text()).find(dir_ + "/sendmail"), std::string::npos);
    }
}

// Far more output than is kept: the program is not blocked on a full pipe,
// and the error stays short.
TEST_F(SendmailTest, OutputIsBounded) {
    UseScript(
        "i=0\nwhile [ $i -lt 2000 ]; do\n"
        "  echo 'a line of output that is repeated many times over' >&2\n"
        "  i=$((i + 1))\ndone\nexit 2\n");
    Chaine error;
    EXPECT_FALSE(Send(error));
    EXPECT_NE(std::string(error.Text()).find("exit status 2"), std::string::npos) << error.Text();
    EXPECT_LE(error.Length(), SendmailTransport::kMaxOutput + 200);
}

TEST_F(SendmailTest, HangingProgramIsKilledAfterTheTimeout) {
    ASSERT_TRUE(provider_.SetTimeout(1));
    UseScript("sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    Chaine error;
    EXPECT_FALSE(Send(error));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(std::string(error.Text()).find("did not finish within 1 s and was killed"),
              std::string::npos)
        << error.Text();
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(SendmailTest, ProgramThatCannotRunIsReported) {
    struct Case {
        const char* label;
        std::string path;
        const char* expected;
    };
    const std::string notExecutable = dir_ + "/not-executable";
    WriteAll(notExecutable, "#!/bin/sh\nexit 0\n");
    const Case cases[] = {
        {"missing", dir_ + "/no-such-sendmail", "No such file or directory"},
        {"not executable", notExecutable, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        UseProgram(c.path);
        Chaine error;
        EXPECT_FALSE(Send(error));
        const std::string text = error.Text();
        EXPECT_NE(text.find("cannot run the sendmail program " + c.path), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST_F(SendmailTest, MissingMailFileIsReportedBeforeRunning) {
    UseScript(kRecorder);
    messagePath_ = dir_ + "/no-such-message.eml";
    Chaine error;
    EXPECT_FALSE(Send(error));
    EXPECT_NE(std::string(error.Text()).find("no-such-message.eml"), std::string::npos)
        << error.Text();
    EXPECT_FALSE(std::filesystem::exists(out_ + "/argv"));
}

// The provider's max-message-size: a larger mail never reaches the program.
TEST_F(SendmailTest, AMailOverTheProvidersLimitIsNotGivenToTheProgram) {
    UseScript(kRecorder);
    const std::uint64_t size = MailBytes().size();
    ASSERT_TRUE(provider_.SetMaxMessageSize(size - 10));
    Chaine error;
    EXPECT_FALSE(Send(error));
    EXPECT_NE(std::string(error.Text())
                  .find("10 bytes more than the limit of " + std::to_string(size - 10) + " bytes"),
              std::string::npos)
        << error.Text();
    EXPECT_FALSE(std::filesystem::exists(out_ + "/argv"));
    ASSERT_TRUE(provider_.SetMaxMessageSize(size));
    EXPECT_TRUE(Send(error)) << error.Text();
    EXPECT_TRUE(std::filesystem::exists(out_ + "/argv"));
}

TEST_F(SendmailTest, OtherTransportsAreRefused) {
    ASSERT_TRUE(provider_.SetTransport("smtp://mail.example.org"));
    Chaine error;
    EXPECT_FALSE(Send(error));
    EXPECT_NE(std::string(error.Text()).find("not a sendmail program"), std::string::npos)
        << error.Text();
}

}  // namespace
