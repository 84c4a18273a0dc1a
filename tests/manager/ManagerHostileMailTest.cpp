// Hostile mails of this system (their subject has the marker) dropped
// straight into the manager's Maildir: MIME nested a thousand deep, a
// thousand parts, attachment names that decode to paths, a 50 MB header. A
// scan and the fetch of what it offers finish within a bound of time and
// memory, without a crash, and every file they write lies in the session's
// private directory under the temporary directory. Mails past the bounds of
// the reading (a text of 200 MiB, a Cc of 40 MiB, 80,000 parts, a message
// behind 2,000 mails with large headers) cost little and say what they lost.
//
// Each mail is read in a child process (TalkingChild), which measures its
// own peak resident set and whose crash would show as a signal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ChaineFile.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "tests/manager/ManagerTesting.h"
#include "tests/manager/TalkingChild.h"

namespace pylo::manager_testing {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer every access costs several times more, and its shadow
// memory grows with what the program touches: the bounds grow alike.
// The sizes shrink too, so that the run stays short: the full sizes run in
// the build without sanitizer, the sanitizers look for bad accesses and races.
constexpr long kSlowdown = 20;
constexpr long kMemoryFactor = 8;
constexpr std::size_t kHeaderBytes = std::size_t{256} << 10;
#else
constexpr std::size_t kHeaderBytes = std::size_t{50} << 20;
constexpr long kSlowdown = 1;
constexpr long kMemoryFactor = 1;
#endif
constexpr std::size_t kMostParts = EMapi::MimeReader::kMaxParts;
constexpr long kMaxMilliseconds = 10000 * kSlowdown;
constexpr long kMaxGrowthKiB = 500 * 1024 * kMemoryFactor;

// The subject marker of this system.
std::string Marker() {
    return Str(PyloMsg().GetMessage().Subject());
}

std::string Header(const std::string& contentType, const std::string& extra = std::string()) {
    return "From: Eve <eve@example.org>\r\nTo: office@example.org\r\nSubject: " + Marker() +
           "hostile\r\nDate: Mon, 6 May 2024 10:00:00 +0000\r\nMessage-ID: "
           "<hostile@example.org>\r\n" +
           extra + "MIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n\r\n";
}

const char* const kText = "Content-Type: text/plain; charset=us-ascii\r\n\r\nText:\r\nhello\r\n";

std::string Attachment(const std::string& nameParameters, const std::string& body = "payload") {
    return "Content-Type: application/octet-stream" + nameParameters + "\r\n\r\n" + body + "\r\n";
}

std::string Nested(int depth) {
    std::string mail = Header("multipart/mixed; boundary=\"b0\"");
    for (int i = 0; i < depth; ++i) {
        mail += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" +
                std::to_string(i + 1) + "\"\r\n\r\n";
    }
    mail += "--b" + std::to_string(depth) + "\r\n" + kText + "--b" + std::to_string(depth) +
            "\r\n" + Attachment("; name=\"deep.bin\"") + "--b" + std::to_string(depth) + "--\r\n";
    for (int i = depth - 1; i >= 0; --i) mail += "--b" + std::to_string(i) + "--\r\n";
    return mail;
}

std::string ManyParts(int parts) {
    std::string mail = Header("multipart/mixed; boundary=\"many\"") + "--many\r\n" + kText;
    for (int i = 0; i < parts; ++i) {
        mail += "--many\r\n" + Attachment("; name=\"p" + std::to_string(i) + ".bin\"", "p");
    }
    return mail + "--many--\r\n";
}

// The display names, and how each is written in the mail.
const std::vector<std::pair<std::string, std::string>> kPathNames = {
    {"../../x", "\r\nContent-Disposition: attachment; filename=\"../../x\""},
    {"/etc/passwd", "\r\nContent-Disposition: attachment; filename=\"/etc/passwd\""},
    {"../../x", "\r\nContent-Disposition: attachment; filename*=UTF-8''..%2F..%2Fx"},
    {"../../x", "\r\nContent-Disposition: attachment; filename=\"=?UTF-8?B?Li4vLi4veA==?=\""},
    {"/etc/passwd", "; name*0=\"/etc\"; name*1=\"/passwd\""},
    {"/etc/passwd",
     "\r\nContent-Disposition: attachment; filename=\"=?UTF-8?Q?=2Fetc=2Fpasswd?=\""},
    {"..\\..\\x", "\r\nContent-Disposition: attachment; filename=\"..\\\\..\\\\x\""},
};

std::string PathNames() {
    std::string mail = Header("multipart/mixed; boundary=\"path\"") + "--path\r\n" + kText;
    for (const auto& [name, written] : kPathNames) mail += "--path\r\n" + Attachment(written);
    return mail + "--path--\r\n";
}

// bytes of header in one field, folded into lines of 78 bytes or, with
// folded false, on one line.
std::string BigHeader(std::size_t bytes, bool folded) {
    std::string field = "X-Padding: ";
    field.reserve(bytes + bytes / 70 + 100);
    while (field.size() < bytes) {
        field.append(folded ? 75 : 1000, 'h');
        if (folded) field += "\r\n ";
    }
    field += "end\r\n";
    return Header("multipart/mixed; boundary=\"big\"", field) + "--big\r\n" + kText + "--big\r\n" +
           Attachment("; name=\"after.bin\"") + "--big--\r\n";
}

// Writes the mail of header, then body lines of 78 bytes up to bytes in all,
// without holding it whole.
void WriteText(const std::string& path, const std::string& header, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << header << "Text:\r\n";
    std::string lines;
    for (int i = 0; i < 1024; ++i)
        lines += std::string(76, 'a' + static_cast<char>(i % 26)) + "\r\n";
    for (std::size_t done = header.size(); done < bytes; done += lines.size()) out << lines;
}

// A Cc field of about bytes, ten addresses a line.
std::string BigCc(std::size_t bytes) {
    std::string field = "Cc: ";
    field.reserve(bytes + 100);
    for (std::size_t i = 0; field.size() < bytes; ++i) {
        if (i > 0) field += i % 10 == 0 ? ",\r\n " : ", ";
        field += "copy" + std::to_string(i) + "@example.org";
    }
    return field + "\r\n";
}

// parts empty parts after the text, the 37 bytes of a boundary line each.
std::string EmptyParts(std::size_t parts) {
    const std::string boundary = "--empty-part-boundary-0123456789\r\n";
    std::string mail =
        Header("multipart/mixed; boundary=\"empty-part-boundary-0123456789\"") + boundary + kText;
    mail.reserve(mail.size() + parts * (boundary.size() + 2) + 100);
    for (std::size_t i = 0; i < parts; ++i) mail += boundary + "\r\n";
    return mail + "--empty-part-boundary-0123456789--\r\n";
}

// A mail of someone else (no marker in its subject) with a header of bytes.
std::string UnrelatedMail(std::size_t bytes) {
    std::string header =
        "From: Ann <ann@example.org>\r\nTo: office@example.org\r\nSubject: lunch\r\n"
        "Date: Mon, 6 May 2024 09:00:00 +0000\r\nMessage-ID: <lunch@example.org>\r\n";
    while (header.size() < bytes) header += "X-Padding: " + std::string(66, 'u') + "\r\n";
    return header + "\r\nNoon?\r\n";
}

long StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

struct Outcome {
    long milliseconds = 0;
    long growthKiB = 0;
    std::map<std::string, std::string> fields;
    std::vector<std::string> files;  // "path<TAB>display name"
};

class ManagerHostileMail : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        inbox_ = root_ + "/mail/office/office@example.org";
        for (const std::string& dir : {root_ + "/mail", root_ + "/mail/office", inbox_,
                                       inbox_ + "/new", inbox_ + "/cur", inbox_ + "/tmp"}) {
            ::mkdir(dir.c_str(), 0700);
        }
    }

    // Delivers mail (or the mail write writes at the path it is given), and
    // copies of other (hard links of one file) before it, lets a new manager
    // scan and fetch everything in a child, and clears the mailbox again.
    Outcome Read(const std::string& mail) {
        return Read([&mail](const std::string& path) { WriteFile(path, mail); });
    }
    Outcome Read(const std::function<void(const std::string& path)>& write,
                 const std::string& other = std::string(), int copies = 0) {
        write(inbox_ + "/new/1714989600.M1P1Q1.hostile");
        if (copies > 0) {
            const std::string first = inbox_ + "/new/1714980000.M0P1Q0.other";
            WriteFile(first, other);
            for (int i = 1; i < copies; ++i) {
                const std::string name =
                    inbox_ + "/new/1714980000.M" + std::to_string(i) + "P1Q0.other";
                EXPECT_EQ(::link(first.c_str(), name.c_str()), 0) << std::strerror(errno);
            }
        }
        Outcome outcome;
        TalkingChild child([](TalkingChild::Link& link) {
            // The peak resident set starts again from here.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = StatusKiB("VmRSS:");
            const auto start = Clock::now();
            PyloManager manager;
            if (!manager.LoadSettings()) return 2;
            const bool pending = manager.ParseIncoming(true);
            const std::string scanError = Str(manager.LastError());
            int fetched = 0;
            std::vector<PyloMsg> kept;
            PyloMsg msg;
            while (manager.GetMessage(msg)) {
                ++fetched;
                const EMapi::EMessage& mail = msg.GetMessage();
                std::string omitted = Str(mail.Omitted());
                for (char& c : omitted) {
                    if (c == '\n' || c == '\r') c = ' ';
                }
                link.Send("omitted " + omitted);
                link.Send("text " + std::to_string(mail.Body().Length()));
                link.Send("recipient " + Str(msg.Recipient().Recipient().Address()));
                for (const EMapi::EAttachedFile& file : msg.GetMessage().Attachments()) {
                    link.Send("file " + Str(file.PathName()) + "\t" + Str(file.DisplayName()));
                }
                // Kept, with their files, until the count is taken.
                kept.push_back(msg);
            }
            const long elapsed = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count());
            link.Send("ms " + std::to_string(elapsed));
            link.Send("growth " + std::to_string(StatusKiB("VmHWM:") - before));
            link.Send(std::string("pending ") + (pending ? "1" : "0"));
            link.Send("fetched " + std::to_string(fetched));
            link.Send("scan-error " + scanError);
            link.Send("fetch-error " + Str(manager.LastError()));
            link.Send("done");
            return 0;
        });
        std::string line;
        while (child.Talk().Receive(line, std::chrono::milliseconds(2 * kMaxMilliseconds))) {
            if (line == "done") break;
            const std::size_t space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "file") {
                outcome.files.push_back(value);
            } else {
                outcome.fields[key] = value;
            }
        }
        outcome.fields["status"] = std::to_string(child.Wait(std::chrono::seconds(20)));
        outcome.milliseconds = std::atol(outcome.fields["ms"].c_str());
        outcome.growthKiB = std::atol(outcome.fields["growth"].c_str());
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(inbox_ + sub, ignored))
                std::filesystem::remove(entry.path(), ignored);
        }
        return outcome;
    }

    std::string inbox_;
};

// Files named x or passwd where a name taken as a path would have put them.
std::vector<std::string> StrayFiles(const std::string& root) {
    std::vector<std::string> found;
    const std::filesystem::path temporary = Str(TempDirectory());
    std::set<std::filesystem::path> places = {
        temporary, temporary.parent_path(),         temporary.parent_path().parent_path(),
        root,      std::filesystem::current_path(), "/"};
    for (const std::filesystem::path& place : places) {
        for (const char* name : {"x", "passwd", "..\\..\\x"}) {
            if (std::filesystem::exists(place / name)) found.push_back((place / name).string());
        }
    }
    return found;
}

TEST_F(ManagerHostileMail, AScanAndFetchStayBoundedAndInsideThePrivateDirectory) {
    struct Case {
        const char* name;
        std::function<std::string()> mail;
        std::size_t files;  // attachments the host gets
    };
    const Case cases[] = {
        // As many parts as a mail may have: the multiparts and the two
        // parts inside the deepest.
        {"MIME nested 1,000 deep", [] { return Nested(kMostParts - 2); }, 1},
        {"1,000 parts", [] { return ManyParts(kMostParts - 1); }, kMostParts - 1},
        {"attachment names that are paths", [] { return PathNames(); }, kPathNames.size()},
        {"a 50 MB header, one folded field", [] { return BigHeader(kHeaderBytes, true); }, 1},
        {"a 50 MB header, one line", [] { return BigHeader(kHeaderBytes, false); }, 1},
    };
    struct stat passwdBefore {};
    ASSERT_EQ(::stat("/etc/passwd", &passwdBefore), 0);
    const std::string privatePrefix = Str(TempDirectory()) + "pylo-mail-";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mail = c.mail();
        const Outcome outcome = Read(mail);
        ASSERT_EQ(outcome.fields.at("status"), "0")
            << "the reader crashed (100 + signal) or hung (-1)";
        EXPECT_LT(outcome.milliseconds, kMaxMilliseconds);
        EXPECT_LT(outcome.growthKiB, kMaxGrowthKiB);
        EXPECT_EQ(outcome.fields.at("fetched"), "1") << outcome.fields.at("scan-error");
        EXPECT_EQ(outcome.files.size(), c.files);
        std::vector<std::string> names;
        for (const std::string& file : outcome.files) {
            const std::string path = file.substr(0, file.find('\t'));
            names.push_back(file.substr(file.find('\t') + 1));
            // <temporary directory>/pylo-mail-XXXXXX/<one name>
            EXPECT_EQ(path.rfind(privatePrefix, 0), 0u) << path;
            EXPECT_EQ(path.find('/', privatePrefix.size() + 6), path.rfind('/')) << path;
            EXPECT_EQ(path.find("/.."), std::string::npos) << path;
        }
        if (std::string(c.name) == "attachment names that are paths") {
            std::vector<std::string> expected;
            for (const auto& [name, written] : kPathNames) expected.push_back(name);
            EXPECT_EQ(names, expected) << "the display names are kept as received";
            std::string onDisk;
            for (const std::string& file : outcome.files) {
                const std::string path = file.substr(0, file.find('\t'));
                onDisk += (onDisk.empty() ? "" : ", ") + path.substr(path.rfind('/') + 1);
            }
            std::cout << "[ figures  ] the names that are paths became the files " << onDisk
                      << "\n";
        }
        EXPECT_EQ(StrayFiles(root_), std::vector<std::string>());
        std::cout << "[ figures  ] " << c.name << " (" << mail.size() / 1024
                  << " KiB): scan and fetch in " << outcome.milliseconds
                  << " ms, peak resident set +" << outcome.growthKiB / 1024 << " MiB, "
                  << outcome.files.size() << " files\n";
    }
    struct stat passwdAfter {};
    ASSERT_EQ(::stat("/etc/passwd", &passwdAfter), 0);
    EXPECT_EQ(passwdAfter.st_mtime, passwdBefore.st_mtime);
    EXPECT_EQ(passwdAfter.st_size, passwdBefore.st_size);
    // Every file went with the messages the host let go.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Str(TempDirectory())))
        if (entry.path() != std::filesystem::path(root_)) left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>());
}

// Mails past a bound of the reading: they cost little time and memory, and
// what was left out is said, in the message (EMessage::Omitted) when it is
// fetched, or in the reason the mail was skipped when it is not.
TEST_F(ManagerHostileMail, AMailPastABoundCostsLittleAndSaysWhatWasLeftOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::size_t textBytes = 2 * EMapi::MimeReader::kMaxBodyBytes + (1 << 20);
    constexpr std::size_t kCcSmall = std::size_t{1} << 20;
    constexpr std::size_t kCcLarge = std::size_t{2} << 20;
    constexpr int kUnrelated = 200;
#else
    constexpr std::size_t textBytes = std::size_t{200} << 20;
    constexpr std::size_t kCcSmall = std::size_t{10} << 20;
    constexpr std::size_t kCcLarge = std::size_t{40} << 20;
    constexpr int kUnrelated = 2000;
#endif
    constexpr long kBoundKiB = 32 * 1024 * kMemoryFactor;
    const std::string textHeader = Header("text/plain; charset=us-ascii");
    const auto mail = [](std::string bytes) {
        return [bytes = std::move(bytes)](const std::string& path) { WriteFile(path, bytes); };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> write;
        int unrelated;     // other mails before it, with 250 KiB headers
        bool fetched;      // whether the host gets the message
        const char* said;  // what the message's Omitted, or the skipped reason, names
    };
    const Case cases[] = {
        {"a 200 MiB text", [&](const std::string& path) { WriteText(path, textHeader, textBytes); },
         0, true, "text"},
        {"a Cc of 10 MiB",
         mail(Header("text/plain; charset=us-ascii", BigCc(kCcSmall)) + "Text:\r\nhi\r\n"), 0, true,
         "Cc"},
        {"a Cc of 40 MiB",
         mail(Header("text/plain; charset=us-ascii", BigCc(kCcLarge)) + "Text:\r\nhi\r\n"), 0, true,
         "Cc"},
        {"80,000 empty parts", mail(EmptyParts(80000)), 0, false, "parts"},
        {"one part past the most", mail(ManyParts(kMostParts)), 0, false, "parts"},
        {"behind 2,000 unrelated mails with 250 KiB headers", mail(Header("text/plain") + kText),
         kUnrelated, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Read(c.write, UnrelatedMail(250 << 10), c.unrelated);
        ASSERT_EQ(outcome.fields.at("status"), "0")
            << "the reader crashed (100 + signal) or hung (-1)";
        EXPECT_LT(outcome.milliseconds, kMaxMilliseconds);
        EXPECT_LT(outcome.growthKiB, kBoundKiB);
        EXPECT_EQ(outcome.fields.at("fetched"), c.fetched ? "1" : "0")
            << outcome.fields.at("scan-error");
        const std::string said =
            c.fetched ? outcome.fields.at("omitted") : outcome.fields.at("scan-error");
        if (*c.said == '\0') {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        if (c.fetched) {
            EXPECT_EQ(outcome.fields.at("recipient"), "office@example.org");
            EXPECT_LE(std::stoul(outcome.fields.at("text")), EMapi::MimeReader::kMaxBodyBytes);
        }
        std::cout << "[ figures  ] " << c.name << ": scan and fetch in " << outcome.milliseconds
                  << " ms, peak resident set +" << outcome.growthKiB / 1024 << " MiB; "
                  << (said.empty() ? "nothing left out" : said) << "\n";
    }
}

}  // namespace
}  // namespace pylo::manager_testing
