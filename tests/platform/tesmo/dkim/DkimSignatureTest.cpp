// DkimSigner and DkimVerifier on mails the MIME writer made, checked against
// an independent implementation, Python's dkim package (dkim_tool.py): mails
// signed here verify there and the other way round, Ed25519 and RSA, and a
// mail changed after signing fails on both sides.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/dkim/DkimSigner.h"
#include "platform/tesmo/dkim/DkimVerifier.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "platform/tesmo/mime/write/MimeWriter.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/ChildProcess.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using testing_mime::ReadBytes;
using testing_mime::ScratchDirectory;
using testing_mime::Str;
using testing_mime::WriteBytes;
using Kind = DkimKey::Kind;

const char* const kPython = "/usr/bin/python3";
const std::string kTool = std::string(PYLO_DKIM_FIXTURES) + "/dkim_tool.py";

// Replaces the first from in text by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// text with one character of the content of the part named name changed.
std::string PartChanged(std::string text, const std::string& name) {
    std::size_t at = text.find("filename=" + name);
    EXPECT_NE(at, std::string::npos) << name;
    at = text.find("\r\n\r\n", at) + 4;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

class DkimSignatureTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        partners_ = scratch_.File("partners.conf");
        Chaine error;
        ASSERT_TRUE(DkimKey::Generate(GetParam(), key_, error)) << error.Text();
        ASSERT_TRUE(
            PartnersFile::Append(partners_, key_.PartnersLine("pylo", "lyon.example"), error));
    }

    // A message as the manager sends it: a body, a data file and PYLO.ini.
    std::string WriteMail(const std::string& name, const std::string& from,
                          const std::string& data) {
        WriteBytes(scratch_.File("order.csv"), data);
        WriteBytes(scratch_.File("PYLO.ini"), "[General]\r\nOperation=ORDER\r\nReference=R-42\r\n");
        EMessage mail;
        mail.Subject() = "ORXMsg :Order R-42";
        mail.Body() = "Ce message est destin\xE9 au programme.\r\nText:\r\nTwo pallets.";
        for (const char* file : {"order.csv", "PYLO.ini"}) {
            EAttachedFile attachment;
            attachment.SetFile(Chaine(scratch_.File(file).c_str()), file);
            mail.Attachments().Append(attachment);
        }
        EListRecipients list;
        list.To().Append(ERecipient("Paris", "paris@paris.example"));
        const std::string path = scratch_.File(name);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        Chaine error;
        EXPECT_TRUE(MimeWriter::Write(mail, list, ERecipient("Lyon", Chaine(from.c_str())),
                                      "<r42@lyon.example>", fd, error))
            << error.Text();
        close(fd);
        return path;
    }

    // mailPath signed with the key of the fixture, as a new file.
    std::string Signed(const std::string& mailPath, const std::string& name,
                       const char* domain = "lyon.example") {
        std::string header;
        Chaine error;
        EXPECT_TRUE(DkimSigner::Sign(key_, domain, "pylo", mailPath, header, error))
            << error.Text();
        const std::string path = scratch_.File(name);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_TRUE(DkimSigner::Prepend(header, mailPath, fd, error));
        close(fd);
        return path;
    }

    // What Python's dkim says of the mail at path: "pass <d> <a>" or "fail ...".
    std::string Python(const std::string& path) {
        const auto run = pylo::testing_support::RunProgram(
            kPython, {kTool, "verify", path, partners_}, STDOUT_FILENO);
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output.substr(0, run.output.find('\n'));
    }

    DkimVerdict Verify(const std::string& path, const char* from = "lyon@lyon.example") {
        return DkimVerifier::Verify(path, from, partners_);
    }

    const char* Algorithm() const {
        return GetParam() == Kind::Ed25519 ? "ed25519-sha256" : "rsa-sha256";
    }

    ScratchDirectory scratch_;
    std::string partners_;
    DkimKey key_;
};

TEST_P(DkimSignatureTest, SignedHereVerifiesInPythonAndHere) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    const std::string path = Signed(WriteMail("mail", "lyon@lyon.example", "1;2;3\r\n"), "signed");
    const std::string text = ReadBytes(path);
    ASSERT_EQ(text.rfind("DKIM-Signature: v=1; a=", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("c=relaxed/relaxed"), std::string::npos);
    EXPECT_NE(text.find("h=From:To:Subject:Date:Message-Id:from:to:subject:date:message-id"),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_EQ(text.find(" l="), std::string::npos);
    const std::string header = text.substr(0, text.find("\r\nFrom:") + 2);
    for (std::size_t at = header.find('\n'); at != std::string::npos;
         at = header.find('\n', at + 1)) {
        EXPECT_EQ(header.substr(at - 1, 1), "\r") << "folded with CR LF alone: " << header;
        EXPECT_NE(header.substr(at - 2, 1), "\r") << header;
    }

    EXPECT_EQ(Python(path), std::string("pass lyon.example ") + Algorithm());
    const DkimVerdict verdict = Verify(path);
    EXPECT_EQ(Str(verdict.signer), "lyon.example");
    EXPECT_EQ(Str(verdict.problem), "");
}

TEST_P(DkimSignatureTest, SignedInPythonVerifiesHere) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    const std::string mail = WriteMail("mail", "lyon@lyon.example", "1;2;3\r\n");
    const std::string path = scratch_.File("python-signed");
    const auto run = pylo::testing_support::RunProgram(
        kPython,
        {kTool, "sign", mail, path, "py", "lyon.example",
         GetParam() == Kind::Ed25519 ? "ed25519" : "rsa", partners_},
        STDOUT_FILENO);
    ASSERT_EQ(run.status, 0) << run.output;
    const DkimVerdict verdict = Verify(path);
    EXPECT_EQ(Str(verdict.signer), "lyon.example");
    EXPECT_EQ(Str(verdict.problem), "");

    const DkimVerdict changed = Verify([&] {
        WriteBytes(scratch_.File("python-changed"), PartChanged(ReadBytes(path), "order.csv"));
        return scratch_.File("python-changed");
    }());
    EXPECT_EQ(Str(changed.signer), "");
    EXPECT_NE(Str(changed.problem).find("body hash mismatch"), std::string::npos)
        << changed.problem.Text();
}

TEST_P(DkimSignatureTest, AChangedOrForgedMailOfAPartnerIsRefused) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    const std::string signedMail =
        Signed(WriteMail("mail", "lyon@lyon.example", "1;2;3\r\n"), "signed");
    const std::string text = ReadBytes(signedMail);
    const std::string other = ReadBytes(WriteMail("other", "lyon@lyon.example", "9;9;9\r\n"));
    const std::string header = text.substr(0, text.find("\r\nFrom:") + 2);
    const struct {
        const char* name;
        std::string mail;
        const char* from;
        const char* reason;
    } cases[] = {
        {"the data file changed", PartChanged(text, "order.csv"), "lyon@lyon.example",
         "body hash mismatch"},
        {"PYLO.ini changed", PartChanged(text, "PYLO.ini"), "lyon@lyon.example",
         "body hash mismatch"},
        // The other mail's own header fields follow the signed ones, and its
        // Date differs when a second passed between the two: then the header
        // hash fails before the body's is compared. Refused either way.
        {"the signature on another body", header + other, "lyon@lyon.example",
         "has no valid signature of that domain: "},
        {"the From changed", Replaced(text, "<lyon@lyon.example>", "<boss@lyon.example>"),
         "boss@lyon.example", "signature verification failed"},
        {"a second From added", Replaced(text, "\r\nFrom:", "\r\nFrom: boss@lyon.example\r\nFrom:"),
         "boss@lyon.example", "signature verification failed"},
        {"not signed", ReadBytes(scratch_.File("mail")), "lyon@lyon.example", "not signed"},
    };
    for (const auto& c : cases) {
        const std::string path = scratch_.File("case");
        WriteBytes(path, c.mail);
        if (std::string(c.reason) != "not signed") {
            EXPECT_EQ(Python(path).substr(0, 4), "fail") << c.name;
        }
        const DkimVerdict verdict = Verify(path, c.from);
        EXPECT_EQ(Str(verdict.signer), "") << c.name;
        EXPECT_NE(Str(verdict.problem).find(c.reason), std::string::npos)
            << c.name << ": " << verdict.problem.Text();
    }
}

TEST_P(DkimSignatureTest, OnlyAPartnersOwnSignatureSpeaksForItsDomain) {
    // A valid signature of another partner on a mail from lyon.example does
    // not make it lyon's; a mail from a domain outside the file needs none.
    DkimKey paris;
    Chaine error;
    ASSERT_TRUE(DkimKey::Generate(GetParam(), paris, error));
    ASSERT_TRUE(
        PartnersFile::Append(partners_, paris.PartnersLine("pylo", "paris.example"), error));
    const std::string mail = WriteMail("mail", "lyon@lyon.example", "1\r\n");
    std::string header;
    ASSERT_TRUE(DkimSigner::Sign(paris, "paris.example", "pylo", mail, header, error));
    WriteBytes(scratch_.File("by-paris"), header + ReadBytes(mail));

    DkimVerdict verdict = Verify(scratch_.File("by-paris"));
    EXPECT_EQ(Str(verdict.signer), "paris.example");
    EXPECT_NE(Str(verdict.problem).find("signed by paris.example only"), std::string::npos)
        << verdict.problem.Text();

    verdict = Verify(WriteMail("unknown", "someone@elsewhere.example", "1\r\n"),
                     "someone@elsewhere.example");
    EXPECT_EQ(Str(verdict.signer), "");
    EXPECT_EQ(Str(verdict.problem), "");
    verdict = DkimVerifier::Verify(Signed(mail, "signed"), "lyon@lyon.example",
                                   scratch_.File("no-such-file"));
    EXPECT_EQ(Str(verdict.signer), "") << "no partners file, no key to check with";
    EXPECT_EQ(Str(verdict.problem), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, DkimSignatureTest, ::testing::Values(Kind::Ed25519, Kind::Rsa),
                         [](const auto& info) {
                             return info.param == Kind::Ed25519 ? "Ed25519" : "Rsa";
                         });

TEST(DkimVerifierTest, APartnersFileOpenToOthersRefusesEveryMail) {
    ScratchDirectory scratch;
    const std::string partners = scratch.File("partners.conf");
    WriteBytes(partners, "pylo._domainkey.lyon.example v=DKIM1; k=ed25519; p=AAAA\n");
    chmod(partners.c_str(), 0666);
    WriteBytes(scratch.File("mail"), "From: a@elsewhere.example\r\n\r\nbody\r\n");
    const DkimVerdict verdict =
        DkimVerifier::Verify(scratch.File("mail"), "a@elsewhere.example", partners);
    EXPECT_NE(Str(verdict.problem).find("partners file is refused"), std::string::npos)
        << verdict.problem.Text();
}

}  // namespace
}  // namespace EMapi
