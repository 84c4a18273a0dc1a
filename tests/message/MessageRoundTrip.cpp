#include "tests/message/MessageRoundTrip.h"

#include <iconv.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/tesmo/EListRecipients.h"
#include "tests/support/ChildProcess.h"

namespace pylo::message_testing {

namespace {

using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using EMapi::ESession;

// The text file's name, UTF-8.
const std::string kTextFileName = "r\xC3\xA9sum\xC3\xA9.csv";

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

std::string Utf8(const std::string& windows1252) {
    iconv_t cd = ::iconv_open("UTF-8", "WINDOWS-1252");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string in = windows1252;
    std::string out(in.size() * 4 + 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string WithoutCr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::vector<std::string> PartyValues(const PyloRecipient& party) {
    const EIniFile::SectionDesc section = party.AsSection();
    std::vector<std::string> values;
    for (const char* key : {"Name", "Address", "Code", "Site", "App", "Folder"}) {
        values.push_back(Text(section[key]));
    }
    return values;
}

}  // namespace

RoundTripMessage::RoundTripMessage(const std::string& what, const std::string& recipientName,
                                   const std::string& recipientAddress)
    : subject(UniqueText("Pylo message " + what) + " \xE9t\xE9 \x80"),
      body(
          "Bonjour,\r\nvoici les donn\xE9"
          "es (\x80 100).\r\n\r\nLigne trois.\r\n"),
      binary(RandomBytes(5 * 1024 * 1024, 11)) {
    binaryPath = WriteFile(dir.File("data.bin"), binary);
    // Named in UTF-8, as Linux names files: the host attaches the path it has.
    textPath = WriteFile(dir.File(kTextFileName), text);
    message.Sender().Set("", "", "S-1", kSiteName, kShortName, kFolder);
    message.Recipient().Set(recipientName.c_str(), recipientAddress.c_str(), "R-2", "", "Paie",
                            "DOS2");
    message.Data() = data.c_str();
    message.Reference() = reference.c_str();
    message.Version() = 4294967295u;
    message.SetSubject(subject.c_str());
    message.SetBody(body.c_str());
    message.AddFile(binaryPath.c_str(), false);
    message.AddFile(textPath.c_str(), false);
}

void Send(ESession& session, const RoundTripMessage& out, EMessage& sent_r) {
    EListRecipients list;
    ASSERT_TRUE(out.message.ToMsg(sent_r, list));
    ASSERT_EQ(sent_r.Attachments().Size(), 3u);
    const std::string header = Text(sent_r.Attachments()[2].PathName());
    ASSERT_TRUE(std::filesystem::exists(header));
    ASSERT_TRUE(session.SendMail(sent_r, list, false)) << Text(session.LastError());
    EXPECT_FALSE(std::filesystem::exists(header)) << "the header's file goes once sent";
    EXPECT_TRUE(FilesIn(TempDir(), "PYL").empty());
    EXPECT_EQ(ReadFile(out.binaryPath), out.binary) << "the host's files stay";
    EXPECT_EQ(ReadFile(out.textPath), out.text);
}

Chaine WaitForMessage(ESession& session, const RoundTripMessage& out, int timeoutSeconds) {
    const std::string subject = kMarker + out.subject;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        Chaine id;
        while (session.FindNextMessageID(id, false)) {
            EMessage header;
            if (session.GetMessageHeader(id, header) && PyloMsg::IsPyloMsg(header) &&
                Text(header.Subject()) == subject) {
                return id;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return Chaine();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        session.Logon(true, true, true);
    }
}

void ReceiveAndCheck(ESession& session, const Chaine& id, const RoundTripMessage& out,
                     const std::string& senderName, const std::string& senderAddress,
                     const std::string& recipientName, const std::string& recipientAddress) {
    std::vector<std::string> fetched;
    {
        EMessage mail;
        EListRecipients list;
        ASSERT_TRUE(session.GetMessage(id, mail, list, true, true)) << Text(session.LastError());
        ASSERT_TRUE(session.GetMessageFiles(mail, true)) << Text(session.LastError());
        ASSERT_EQ(mail.Attachments().Size(), 3u);
        EXPECT_EQ(Text(mail.Attachments()[0].DisplayName()), "data.bin");
        EXPECT_EQ(Text(mail.Attachments()[1].DisplayName()), "r\xE9sum\xE9.csv");
        EXPECT_EQ(Text(mail.Attachments()[2].DisplayName()), "PYLO.ini");
        ASSERT_FALSE(list.To().IsEmpty());

        PyloMsg received;
        ASSERT_TRUE(received.FromMsg(mail, list.To()[0]));
        EXPECT_TRUE(received.GetMessage() == mail);
        EXPECT_EQ(Text(received.GetSubject()), out.subject);
        EXPECT_EQ(Text(received.GetBody()), out.body);
        EXPECT_EQ(Text(received.Data()), out.data);
        EXPECT_EQ(Text(received.Reference()), out.reference);
        EXPECT_EQ(received.Version(), 4294967295u);
        EXPECT_EQ(PartyValues(received.Sender()),
                  (std::vector<std::string>{senderName, senderAddress, "S-1", kSiteName, kShortName,
                                            kFolder}));
        EXPECT_EQ(PartyValues(received.Recipient()),
                  (std::vector<std::string>{recipientName, recipientAddress, "R-2", kSiteName,
                                            "Paie", "DOS2"}));

        const PTableau<Chaine> files = received.GetFiles(false);
        ASSERT_EQ(files.Size(), 2u);
        EXPECT_TRUE(ReadFile(Text(files[0])) == out.binary) << "5 MB binary file";
        EXPECT_EQ(ReadFile(Text(files[1])), out.text);
        // The path given opens the file, which lies under its name in UTF-8.
        EXPECT_EQ(std::filesystem::path(Text(files[1])).filename().string(), kTextFileName);
        for (std::uint32_t i = 0; i < 3; ++i)
            fetched.push_back(Text(mail.Attachments()[i].PathName()));
    }
    for (const std::string& path : fetched) {
        EXPECT_FALSE(std::filesystem::exists(path)) << "fetched files go with their holders";
    }
}

void DeleteAndCheckGone(ESession& session, const Chaine& id) {
    ASSERT_TRUE(session.DeleteMessage(id)) << Text(session.LastError());
    session.Logon(true, true, true);
    Chaine walk;
    while (session.FindNextMessageID(walk, false)) EXPECT_NE(Text(walk), Text(id));
}

std::string FindDeliveredFile(const std::string& maildir, const Chaine& messageId) {
    for (const char* folder : {"new", "cur"}) {
        const std::string dir = maildir + "/" + folder;
        for (const std::string& name : FilesIn(dir)) {
            const std::string path = dir + "/" + name;
            const std::string bytes = ReadFile(path);
            const std::size_t end = bytes.find("\r\n\r\n") != std::string::npos
                                        ? bytes.find("\r\n\r\n")
                                        : bytes.find("\n\n");
            const std::string head = bytes.substr(0, end);
            for (std::size_t at = head.find(Text(messageId)); at != std::string::npos;
                 at = head.find(Text(messageId), at + 1)) {
                const std::size_t line = head.rfind('\n', at);
                const std::string start = head.substr(line == std::string::npos ? 0 : line + 1, 11);
                if (Chaine(start.c_str()).EqualsNoCase("Message-ID:")) return path;
            }
        }
    }
    return std::string();
}

void CheckWireForm(const std::string& mailFile, const RoundTripMessage& out) {
    const char* const python = "/usr/bin/python3";
    if (::access(python, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    ASSERT_FALSE(mailFile.empty()) << "the delivered mail file was not found";
    ScratchDir parsed;
    const testing_support::ChildResult run = testing_support::RunProgram(
        python, {PYLO_MIME_CHECKER, mailFile, parsed.Path()}, STDOUT_FILENO);
    ASSERT_EQ(run.status, 0) << run.output;

    std::multimap<std::string, std::string> seen;
    std::vector<std::string> names;
    std::istringstream lines(run.output);
    std::string key, value;
    while (lines >> key) {
        std::getline(lines, value);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (key == "attachment") names.push_back(value);
        seen.emplace(key, value);
    }
    const auto one = [&](const std::string& k) {
        return seen.count(k) == 1 ? seen.find(k)->second
                                  : "<" + std::to_string(seen.count(k)) + ">";
    };
    EXPECT_EQ(one("defects"), "0") << run.output;
    EXPECT_EQ(one("subject"), Hex(Utf8(kMarker + out.subject)));
    EXPECT_EQ(one("charset"), "windows-1252");
    EXPECT_EQ(WithoutCr(FromHex(one("body"))), WithoutCr(Text(out.message.GetMessage().Body())));
    ASSERT_EQ(names.size(), 3u) << run.output;
    EXPECT_EQ(names[0], Hex("data.bin"));
    EXPECT_EQ(names[1], Hex(kTextFileName));
    EXPECT_EQ(names[2], Hex("PYLO.ini"));
    EXPECT_TRUE(ReadFile(parsed.File("0")) == out.binary);
    EXPECT_EQ(ReadFile(parsed.File("1")), out.text);
    const std::string header = ReadFile(parsed.File("2"));
    EXPECT_NE(header.find("[General]\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("Operation=\"Facture;TVA=7.7\\r\\nLigne 2=fin\"\r\n"), std::string::npos)
        << header;
    EXPECT_NE(header.find("Version=4294967295\r\n"), std::string::npos) << header;
}

}  // namespace pylo::message_testing
