// PyloMsg and its mail form without a mail session: ToMsg (the PYLO.ini
// attachment, the recipient list, the temporary file), FromMsg (the header
// read back, the envelope winning over it) and the data files.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "message/PyloMsg.h"
#include "platform/pavrin/EIniFile.h"
#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "tests/message/MessageTesting.h"
#include "tests/support/ForkedChild.h"

namespace {

using EMapi::EAttachedFile;
using EMapi::EListRecipients;
using EMapi::EMessage;
using EMapi::ERecipient;
using pylo::Chaine;
using pylo::PTableau;
using namespace pylo::message_testing;

std::vector<std::string> Values(const PyloRecipient& party) {
    const EIniFile::SectionDesc section = party.AsSection();
    std::vector<std::string> values;
    for (const char* key : {"Name", "Address", "Code", "Site", "App", "Folder"}) {
        values.push_back(Text(section[key]));
    }
    return values;
}

std::vector<std::string> Paths(const PTableau<Chaine>& list) {
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < list.Size(); ++i) paths.push_back(Text(list[i]));
    return paths;
}

std::vector<std::string> PylFiles() {
    return FilesIn(TempDir(), "PYL");
}

// A message with every value set.
PyloMsg FullMessage() {
    PyloMsg message;
    message.Sender().Set("Alice", "alice@site-a.example", "S-1", "SITE-A", "Compta", "DOS1");
    message.Recipient().Set("Bob", "bob@site-b.example", "R-2", "SITE-B", "Paie", "DOS2");
    message.Data() = "Facture";
    message.Reference() = "F-2024-001";
    message.Version() = 12;
    message.SetSubject("Sujet");
    message.SetBody("Texte");
    return message;
}

// The INI attachment ToMsg added: the last one.
const EAttachedFile& Header(const EMessage& mail) {
    return mail.Attachments()[mail.Attachments().Size() - 1];
}

// A received mail: marked subject, an originator, attachments as given.
struct Received {
    ScratchDir dir;
    EMessage mail;

    Received() {
        mail.Subject() = (std::string(kMarker) + "Re\xE7u").c_str();
        mail.Body() = "body";
        mail.Originator() = ERecipient("Orig", "orig@site-o.example");
        mail.Identifier() = "5.17";
    }
    // Attaches a file holding bytes under displayName.
    std::string Attach(const std::string& displayName, const std::string& bytes,
                       bool autoDelete = false) {
        static int counter = 0;
        const std::string path = WriteFile(dir.File("f" + std::to_string(++counter)), bytes);
        EAttachedFile file;
        file.SetFile(path.c_str(), displayName.c_str(), EAttachedFile::kNoPosition, 0, autoDelete);
        mail.Attachments().Append(file);
        return path;
    }
};

const char kFullHeader[] =
    "[General]\r\nOperation=Op\r\nReference=Ref\r\nVersion=3\r\n\r\n"
    "[Sender]\r\nName=FileName\r\nAddress=file@x\r\nCode=SC\r\nSite=SS\r\nApp=SA\r\nFolder=SF\r\n"
    "\r\n"
    "[Recipient]\r\nName=RName\r\nAddress=r@x\r\nCode=RC\r\nSite=RS\r\nApp=RA\r\nFolder=RF\r\n";

// --- ToMsg ----------------------------------------------------------------------

TEST(PyloMsgToMail, TheHeaderHoldsGeneralSenderAndRecipient) {
    const PyloMsg message = FullMessage();
    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(message.ToMsg(mail, list));

    EXPECT_EQ(Text(mail.Subject()), std::string(kMarker) + "Sujet");
    EXPECT_EQ(Text(mail.Body()), Text(message.GetMessage().Body()));
    ASSERT_EQ(mail.Attachments().Size(), 1u);
    const EAttachedFile& header = Header(mail);
    EXPECT_EQ(Text(header.DisplayName()), "PYLO.ini");
    EXPECT_TRUE(header.AutoDelete());
    EXPECT_EQ(header.Position(), 0xFFFFFFFFu);
    EXPECT_EQ(header.Type(), 0u);
    const std::string path = Text(header.PathName());
    EXPECT_EQ(path.rfind(TempDir() + "/PYL", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".TMP");

    EIniFile ini(header.PathName());
    ASSERT_TRUE(ini.Open(true, false));
    EXPECT_EQ(ini.SectionCount(), 3u);
    const EIniFile::SectionDesc* general = ini.FindSection("General");
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->Count(), 3u);
    EXPECT_EQ(Text((*general)["Operation"]), "Facture");
    EXPECT_EQ(Text((*general)["Reference"]), "F-2024-001");
    EXPECT_EQ(Text((*general)["Version"]), "12");
    PyloRecipient sender, recipient;
    ASSERT_NE(ini.FindSection("Sender"), nullptr);
    ASSERT_NE(ini.FindSection("Recipient"), nullptr);
    EXPECT_EQ(ini.FindSection("Sender")->Count(), 6u);
    sender.FromSection(*ini.FindSection("Sender"));
    recipient.FromSection(*ini.FindSection("Recipient"));
    EXPECT_EQ(Values(sender), Values(message.Sender()));
    EXPECT_EQ(Values(recipient), Values(message.Recipient()));

    ASSERT_EQ(list.To().Size(), 1u);
    EXPECT_TRUE(list.To()[0] == ERecipient("Bob", "bob@site-b.example"));
    EXPECT_TRUE(list.Cc().IsEmpty());
    EXPECT_TRUE(list.Bcc().IsEmpty());
    EXPECT_TRUE(message.GetMessage().Attachments().IsEmpty()) << "the message itself is unchanged";
}

TEST(PyloMsgToMail, EmptyValuesAreWrittenAndVersionZeroIsNot) {
    const PyloMsg message;
    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(message.ToMsg(mail, list));
    EIniFile ini(Header(mail).PathName());
    ASSERT_TRUE(ini.Open(true, false));
    const EIniFile::SectionDesc* general = ini.FindSection("General");
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->Count(), 2u);
    EXPECT_TRUE(general->HasKey("Operation"));
    EXPECT_TRUE(general->HasKey("Reference"));
    EXPECT_FALSE(general->HasKey("Version"));
    EXPECT_EQ(ini.FindSection("Recipient")->Count(), 6u);
}

TEST(PyloMsgToMail, VersionsTravelAsDecimalTextAndComeBack) {
    struct Case {
        std::uint32_t version;
        const char* written;  // null: no key
    };
    const std::vector<Case> cases = {
        {0, nullptr},
        {1, "1"},
        {12, "12"},
        {2147483647u, "2147483647"},
        {2147483648u, "2147483648"},
        {4294967295u, "4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        PyloMsg message;
        message.Version() = c.version;
        EMessage mail;
        EListRecipients list;
        ASSERT_TRUE(message.ToMsg(mail, list));
        EIniFile ini(Header(mail).PathName());
        ASSERT_TRUE(ini.Open(true, false));
        const EIniFile::SectionDesc& general = *ini.FindSection("General");
        EXPECT_EQ(general.HasKey("Version"), c.written != nullptr);
        if (c.written != nullptr) {
            EXPECT_EQ(Text(general["Version"]), c.written);
        }

        PyloMsg back;
        back.Version() = 99;
        ASSERT_TRUE(back.FromMsg(mail, ERecipient()));
        EXPECT_EQ(back.Version(), c.version);
    }
}

TEST(PyloMsgToMail, DataFilesComeFirstInTheirOrderThenTheHeader) {
    PyloMsg message = FullMessage();
    message.AddFile("/data/one.bin", false);
    message.AddFile("/data/two.txt", true);
    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(message.ToMsg(mail, list));
    ASSERT_EQ(mail.Attachments().Size(), 3u);
    EXPECT_EQ(Text(mail.Attachments()[0].PathName()), "/data/one.bin");
    EXPECT_EQ(Text(mail.Attachments()[1].PathName()), "/data/two.txt");
    EXPECT_EQ(Text(mail.Attachments()[2].DisplayName()), "PYLO.ini");
    EXPECT_EQ(message.GetMessage().Attachments().Size(), 2u);
}

TEST(PyloMsgToMail, EveryCallMakesItsOwnTemporaryFile) {
    PyloMsg message = FullMessage();
    message.AddFile("/data/one.bin", false);
    EMessage first, second;
    EListRecipients firstList, secondList;
    ASSERT_TRUE(message.ToMsg(first, firstList));
    ASSERT_TRUE(message.ToMsg(second, secondList));
    ASSERT_EQ(first.Attachments().Size(), 2u);
    ASSERT_EQ(second.Attachments().Size(), 2u);
    const std::string a = Text(Header(first).PathName());
    const std::string b = Text(Header(second).PathName());
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::filesystem::exists(a));
    EXPECT_TRUE(std::filesystem::exists(b));
    EXPECT_EQ(message.GetMessage().Attachments().Size(), 1u);
}

TEST(PyloMsgToMail, TheRecipientIsAppendedToTheFirstList) {
    const PyloMsg message = FullMessage();
    EListRecipients list("a@x; B <b@x>", "c@x", "");
    EMessage mail;
    ASSERT_TRUE(message.ToMsg(mail, list));
    ASSERT_EQ(list.To().Size(), 3u);
    EXPECT_EQ(Text(list.To()[0].Address()), "a@x");
    EXPECT_EQ(Text(list.To()[1].Address()), "b@x");
    EXPECT_TRUE(list.To()[2] == message.Recipient().Recipient());
    EXPECT_EQ(list.Cc().Size(), 1u);
}

// Values that hold line breaks, quotes and INI syntax come back exactly and
// never add a section or a key to the header.
TEST(PyloMsgToMail, AnyTextInDataAndReferenceComesBackAndAddsNoKey) {
    const std::vector<std::string> values = {
        "",
        "line one\r\nline two",
        "bare\nfeed",
        "bare\rreturn",
        "\r\n[General]\r\nVersion=5\r\n[Sender]\r\nCode=X",
        "Version=7",
        "a;b=c",
        "; comment",
        " leading and trailing blanks ",
        "\"quoted\"",
        "back\\slash\\r\\n",
        "\tTab",
        "\xE9t\xE9 \x80",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        PyloMsg message = FullMessage();
        message.Version() = 0;
        message.Data() = value.c_str();
        message.Reference() = (value + "|ref").c_str();
        message.Recipient().Site() = value.c_str();
        EMessage mail;
        EListRecipients list;
        ASSERT_TRUE(message.ToMsg(mail, list));

        EIniFile ini(Header(mail).PathName());
        ASSERT_TRUE(ini.Open(true, false));
        EXPECT_EQ(ini.SectionCount(), 3u);
        EXPECT_EQ(ini.FindSection("General")->Count(), 2u);
        EXPECT_EQ(ini.FindSection("Sender")->Count(), 6u);
        EXPECT_EQ(ini.FindSection("Recipient")->Count(), 6u);

        PyloMsg back;
        ASSERT_TRUE(back.FromMsg(mail, ERecipient("Bob", "bob@site-b.example")));
        EXPECT_EQ(Text(back.Data()), value);
        EXPECT_EQ(Text(back.Reference()), value + "|ref");
        EXPECT_EQ(back.Version(), 0u);
        EXPECT_EQ(Text(back.Recipient().Site()), value.empty() ? kSiteName : value);
        EXPECT_EQ(Values(back.Sender())[2], "S-1");
    }
}

// A received message sent on: its old header must not reach the reader.
TEST(PyloMsgToMail, AReceivedHeaderIsNotSentAgain) {
    Received in;
    const std::string data = in.Attach("data.txt", "payload");
    in.Attach("PYLO.ini", kFullHeader);
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
    ASSERT_EQ(Text(message.Data()), "Op");
    message.Data() = "Forwarded";

    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(message.ToMsg(mail, list));
    ASSERT_EQ(mail.Attachments().Size(), 2u);
    EXPECT_EQ(Text(mail.Attachments()[0].PathName()), data);
    EXPECT_NE(Text(mail.Attachments()[1].PathName()), Text(in.mail.Attachments()[1].PathName()));
    EXPECT_EQ(message.GetMessage().Attachments().Size(), 2u)
        << "the message keeps what it received";

    PyloMsg back;
    ASSERT_TRUE(back.FromMsg(mail, ERecipient()));
    EXPECT_EQ(Text(back.Data()), "Forwarded");
}

// A host file whose own name is PYLO.ini would reach the reader under that
// name, in front of the header; it is left out of the mail.
TEST(PyloMsgToMail, AHostFileNamedLikeTheHeaderIsNotSent) {
    PyloMsg message = FullMessage();
    message.AddFile("/data/pylo.INI", false);
    message.AddFile("/data/other.ini", false);
    EMessage mail;
    EListRecipients list;
    ASSERT_TRUE(message.ToMsg(mail, list));
    ASSERT_EQ(mail.Attachments().Size(), 2u);
    EXPECT_EQ(Text(mail.Attachments()[0].PathName()), "/data/other.ini");
    EXPECT_EQ(Text(mail.Attachments()[1].DisplayName()), "PYLO.ini");
}

// --- Temporary files -------------------------------------------------------------

TEST(PyloMsgTemporaryFile, AnUnsentHeaderGoesWithItsLastHolder) {
    ASSERT_TRUE(PylFiles().empty());
    std::string path;
    {
        const PyloMsg message = FullMessage();
        EMessage mail;
        EListRecipients list;
        ASSERT_TRUE(message.ToMsg(mail, list));
        path = Text(Header(mail).PathName());
        EXPECT_EQ(PylFiles().size(), 1u);
        {
            const EMessage copy = mail;
            mail = EMessage();
            EXPECT_TRUE(std::filesystem::exists(path)) << "the copy still holds it";
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_TRUE(PylFiles().empty());
}

// The failures run in a child: the limits set there stay there. The message
// is built by the parent, with the identity values it published (a child has
// a process dictionary of its own).
int FailedToMsg(int resource, const PyloMsg& message) {
    if (resource == RLIMIT_FSIZE) ::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> before = FilesIn(TempDir());
    EMessage mail;
    EListRecipients list;
    rlimit old{};
    if (::getrlimit(resource, &old) != 0) return 10;
    const rlimit none{0, old.rlim_max};  // the soft limit only, so that it can be put back
    if (::setrlimit(resource, &none) != 0) return 10;
    const bool ok = message.ToMsg(mail, list);
    if (::setrlimit(resource, &old) != 0) return 16;
    if (ok) return 11;
    if (FilesIn(TempDir()) != before) return 12;  // no file left, not even a partial one
    if (mail.Attachments().Size() != 0) return 13;
    if (Text(mail.Subject()) != std::string(kMarker) + "Sujet") return 14;
    if (list.To().Size() != 1 || !(list.To()[0] == message.Recipient().Recipient())) return 15;
    return 0;
}

TEST(PyloMsgTemporaryFile, NoTemporaryFileMeansFalse) {
    const PyloMsg message = FullMessage();
    EXPECT_EQ(
        pylo::testing_support::RunInChild([&] { return FailedToMsg(RLIMIT_NOFILE, message); }), 0);
}

TEST(PyloMsgTemporaryFile, AHeaderThatCannotBeWrittenLeavesNoFile) {
    const PyloMsg message = FullMessage();
    EXPECT_EQ(pylo::testing_support::RunInChild([&] { return FailedToMsg(RLIMIT_FSIZE, message); }),
              0);
}

// --- FromMsg ------------------------------------------------------------------------

TEST(PyloMsgFromMail, AMarkedMailWithoutHeaderIsFromAndToTheLocalApplication) {
    Received in;
    in.mail.Subject() = (std::string("pytMSG :") + "lower").c_str();
    in.Attach("data.bin", "x");
    EXPECT_FALSE(PyloMsg::IsPyloMsg(in.mail));
    PyloMsg message = FullMessage();
    message.Version() = 5;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@site-b.example")));
    EXPECT_EQ(Values(message.Sender()), (std::vector<std::string>{"Orig", "orig@site-o.example", "",
                                                                  "", kShortName, kFolder}));
    EXPECT_EQ(Values(message.Recipient()),
              (std::vector<std::string>{"Me", "me@site-b.example", "", "", kShortName, kFolder}));
    EXPECT_TRUE(message.Data().IsEmpty());
    EXPECT_TRUE(message.Reference().IsEmpty());
    EXPECT_EQ(message.Version(), 0u);
    EXPECT_TRUE(message.GetMessage() == in.mail);
    EXPECT_EQ(Text(message.GetSubject()), "lower");
}

TEST(PyloMsgFromMail, AnUnmarkedMailChangesNothing) {
    Received in;
    in.mail.Subject() = "Hello";
    in.Attach("PYLO.ini", kFullHeader);
    PyloMsg message = FullMessage();
    EXPECT_FALSE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
    EXPECT_EQ(Text(message.Data()), "Facture");
    EXPECT_EQ(Text(message.GetSubject()), "Sujet");
}

TEST(PyloMsgFromMail, TheEnvelopeWinsOverTheFile) {
    Received in;
    in.Attach("PYLO.ini", kFullHeader);
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@site-b.example")));
    EXPECT_EQ(Values(message.Sender()),
              (std::vector<std::string>{"Orig", "orig@site-o.example", "SC", "SS", "SA", "SF"}));
    EXPECT_EQ(Values(message.Recipient()),
              (std::vector<std::string>{"Me", "me@site-b.example", "RC", "RS", "RA", "RF"}));
    EXPECT_EQ(Text(message.Data()), "Op");
    EXPECT_EQ(Text(message.Reference()), "Ref");
    EXPECT_EQ(message.Version(), 3u);
    EXPECT_EQ(Text(message.GetMessage().Identifier()), "5.17");
    EXPECT_EQ(message.GetMessage().Attachments().Size(), 1u) << "the header stays attached";
}

TEST(PyloMsgFromMail, AnEmptyOrMissingRecipientSiteIsTheLocalSite) {
    struct Case {
        const char* what;
        std::string recipient;
        std::string site;
    };
    const std::vector<Case> cases = {
        {"site given", "[Recipient]\r\nSite=GENEVE\r\n", "GENEVE"},
        {"site empty", "[Recipient]\r\nSite=\r\nApp=A\r\n", kSiteName},
        {"no site key", "[Recipient]\r\nApp=A\r\n", kSiteName},
        {"no recipient section", "", kSiteName},
        {"site of blanks", "[Recipient]\r\nSite=   \r\n", kSiteName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Received in;
        in.Attach("PYLO.ini", "[General]\r\nOperation=x\r\n" + c.recipient);
        PyloMsg message;
        ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
        EXPECT_EQ(Text(message.Recipient().Site()), c.site);
        EXPECT_EQ(Text(message.Recipient().Recipient().Address()), "me@x");
    }
    const PublishedValue other("Site.Name", "ZURICH");
    Received in;
    in.Attach("PYLO.ini", "[Recipient]\r\nSite=\r\n");
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
    EXPECT_EQ(Text(message.Recipient().Site()), "ZURICH") << "read at decoding";
}

TEST(PyloMsgFromMail, MissingSectionsAndKeysReadAsEmpty) {
    Received in;
    in.Attach("PYLO.ini", "; nothing but a comment\r\n[Other]\r\nKey=Value\r\n");
    PyloMsg message = FullMessage();
    message.Version() = 9;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
    EXPECT_EQ(Values(message.Sender()),
              (std::vector<std::string>{"Orig", "orig@site-o.example", "", "", "", ""}));
    EXPECT_EQ(Values(message.Recipient()),
              (std::vector<std::string>{"Me", "me@x", "", kSiteName, "", ""}));
    EXPECT_TRUE(message.Data().IsEmpty());
    EXPECT_TRUE(message.Reference().IsEmpty());
    EXPECT_EQ(message.Version(), 9u) << "without [General] the version stays";

    Received general;
    general.Attach("PYLO.ini", "[general]\r\nVersion=4\r\n");
    ASSERT_TRUE(message.FromMsg(general.mail, ERecipient()));
    EXPECT_TRUE(message.Data().IsEmpty());
    EXPECT_TRUE(message.Reference().IsEmpty());
    EXPECT_EQ(message.Version(), 4u);

    const PyloMsg fresh(Received().mail);
    EXPECT_EQ(fresh.Version(), 0u);
}

TEST(PyloMsgFromMail, VersionValues) {
    struct Case {
        const char* line;  // null: no Version key
        std::uint32_t version;
    };
    const std::vector<Case> cases = {
        {"Version=12", 12},
        {"Version= 1 2 ", 12},
        {"Version=\t12", 12},
        {"Version=abc", 0},
        {"Version=12abc", 12},
        {"Version=", 0},
        {nullptr, 0},
        {"Version=-1", 4294967295u},
        {"Version=4294967295", 4294967295u},
        {"Version=2147483647", 2147483647u},
        {"Version=+7", 7},
        {"VERSION=8", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line == nullptr ? "none" : c.line);
        Received in;
        in.Attach("PYLO.ini",
                  std::string("[General]\r\nOperation=x\r\n") + (c.line ? c.line : "") + "\r\n");
        PyloMsg message;
        message.Version() = 77;
        ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
        EXPECT_EQ(message.Version(), c.version);
    }
}

TEST(PyloMsgFromMail, TheFirstAttachmentNamedPyloIniInAnyCaseIsTheHeader) {
    for (const char* name : {"PYLO.ini", "pylo.ini", "PYLO.INI", "Pylo.Ini"}) {
        SCOPED_TRACE(name);
        Received in;
        in.Attach("data.ini", "[General]\r\nOperation=data file\r\n");
        in.Attach(name, "[General]\r\nOperation=first\r\n");
        in.Attach("PYLO.ini", "[General]\r\nOperation=second\r\n");
        PyloMsg message;
        ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
        EXPECT_EQ(Text(message.Data()), "first");
    }
}

TEST(PyloMsgFromMail, AHeaderNotFetchedYetDecodesAsWithoutHeader) {
    Received in;
    EAttachedFile listed;
    listed.SetFile("", "PYLO.ini");
    in.mail.Attachments().Append(listed);
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
    EXPECT_EQ(Text(message.Sender().App()), kShortName);
    EXPECT_EQ(Text(message.Recipient().Recipient().Name()), "Me");
}

// A header that cannot be read: the mail is still taken over (the manager
// finds it again by it), Data and Reference are emptied, the parties and
// Version stay.
TEST(PyloMsgFromMail, AnUnreadableHeaderTakesTheMailAndKeepsTheParties) {
    enum class Damage { kMissing, kDirectory, kTooLarge };
    for (const Damage damage : {Damage::kMissing, Damage::kDirectory, Damage::kTooLarge}) {
        SCOPED_TRACE(static_cast<int>(damage));
        Received in;
        const std::string path = in.Attach(
            "PYLO.ini", damage == Damage::kTooLarge ? std::string(EIniFile::kMaxFileSize + 1, 'x')
                                                    : std::string(kFullHeader));
        if (damage != Damage::kTooLarge) std::filesystem::remove(path);
        if (damage == Damage::kDirectory) std::filesystem::create_directory(path);
        PyloMsg message = FullMessage();
        EXPECT_FALSE(message.FromMsg(in.mail, ERecipient("Me", "me@x")));
        EXPECT_TRUE(message.GetMessage() == in.mail);
        EXPECT_EQ(Text(message.GetMessage().Subject()), Text(in.mail.Subject()));
        EXPECT_EQ(Text(message.Data()), "");
        EXPECT_EQ(Text(message.Reference()), "");
        EXPECT_EQ(Text(message.Sender().Recipient().Name()), "Alice");
        EXPECT_EQ(message.Version(), 12u);
    }
}

// The header given as bytes decodes as the file of those bytes does, a mail
// without header and an unreadable header (too large, or none given) too;
// the attachment need not have a file.
TEST(PyloMsgFromMail, AHeaderGivenAsBytesDecodesAsItsFile) {
    const struct {
        const char* name;
        const char* attachment;  // null: no header attachment
        std::string bytes;
        std::uint32_t version;  // as both read it
    } cases[] = {
        {"a full header", "PYLO.ini", kFullHeader, 3},
        {"sections and keys missing", "pylo.INI",
         "\xEF\xBB\xBF[general]\nVERSION = 7\n[Recipient]\nSite=\n", 7},
        {"too large", "PYLO.ini", std::string(EIniFile::kMaxFileSize + 1, 'x'), 12},
        {"no header attachment", nullptr, kFullHeader, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.bytes;
        Received in;
        in.Attach("data.ini", "[General]\r\nOperation=data file\r\n");
        if (c.attachment != nullptr) in.Attach(c.attachment, bytes);
        PyloMsg file = FullMessage();
        const bool fromFile = file.FromMsg(in.mail, ERecipient("Me", "me@x"));

        EMessage listed = in.mail;
        listed.Attachments().RemoveAll();
        for (const EAttachedFile& attached : in.mail.Attachments())
            listed.Attachments().Append(attached.WithoutFile());
        PyloMsg given = FullMessage();
        EXPECT_EQ(given.FromMsg(listed, ERecipient("Me", "me@x"), &bytes), fromFile);
        EXPECT_TRUE(given.GetMessage() == listed);
        EXPECT_EQ(Values(given.Sender()), Values(file.Sender()));
        EXPECT_EQ(Values(given.Recipient()), Values(file.Recipient()));
        EXPECT_EQ(Text(given.Data()), Text(file.Data()));
        EXPECT_EQ(Text(given.Reference()), Text(file.Reference()));
        EXPECT_EQ(given.Version(), file.Version());
        EXPECT_EQ(given.Version(), c.version);
        if (c.attachment == nullptr) continue;

        PyloMsg none = FullMessage();
        EXPECT_FALSE(none.FromMsg(listed, ERecipient("Me", "me@x"), nullptr)) << "unreadable";
        EXPECT_EQ(Text(none.Data()), "");
        EXPECT_EQ(Text(none.Sender().Recipient().Name()), "Alice");
        EXPECT_EQ(none.Version(), 12u);
    }
}

TEST(PyloMsgFromMail, TheConstructorDecodesWithAnEmptyReceivingIdentity) {
    Received in;
    in.Attach("PYLO.ini", kFullHeader);
    const PyloMsg message(in.mail);
    EXPECT_EQ(Values(message.Recipient()),
              (std::vector<std::string>{"", "", "RC", "RS", "RA", "RF"}));
    EXPECT_EQ(Values(message.Sender()),
              (std::vector<std::string>{"Orig", "orig@site-o.example", "SC", "SS", "SA", "SF"}));
    EXPECT_EQ(Text(message.Data()), "Op");
    EXPECT_EQ(Text(message.GetMessage().Body()), "body") << "SetBody does not run";
}

// --- Data files --------------------------------------------------------------------

TEST(PyloMsgFiles, AddFileTakesAnyPathAndGetFilesListsThemInOrder) {
    PyloMsg message;
    EXPECT_TRUE(Paths(message.GetFiles(false)).empty());
    EXPECT_TRUE(message.AddFile("/does/not/exist.bin", false));
    EXPECT_TRUE(message.AddFile("relative.txt", true));
    EXPECT_EQ(Paths(message.GetFiles(false)),
              (std::vector<std::string>{"/does/not/exist.bin", "relative.txt"}));
    ASSERT_EQ(message.GetMessage().Attachments().Size(), 2u);
    EXPECT_FALSE(message.GetMessage().Attachments()[0].AutoDelete());
    EXPECT_TRUE(message.GetMessage().Attachments()[1].AutoDelete());
    EXPECT_EQ(message.GetMessage().Attachments()[0].Position(), 0xFFFFFFFFu);
    EXPECT_TRUE(message.GetMessage().Attachments()[0].DisplayName().IsEmpty());
}

TEST(PyloMsgFiles, TheHeaderIsNeverListed) {
    Received in;
    const std::string first = in.Attach("a.bin", "a", true);
    in.Attach("PYLO.ini", kFullHeader);
    in.Attach("pylo.INI", "host file of that name");
    const std::string last = in.Attach("b.txt", "b", true);
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
    EXPECT_EQ(Paths(message.GetFiles(false)), (std::vector<std::string>{first, last}));

    PyloMsg plain;
    EXPECT_TRUE(Paths(plain.GetFiles(true)).empty());
}

TEST(PyloMsgFiles, TakingOverSwitchesAutomaticDeletionOffOnThisCopyOnly) {
    Received in;
    const std::string a = in.Attach("a.bin", "a", true);
    const std::string b = in.Attach("b.bin", "b", true);
    in.Attach("PYLO.ini", kFullHeader, true);
    PyloMsg message;
    ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
    const PyloMsg other = message;

    EXPECT_EQ(Paths(message.GetFiles(true)), (std::vector<std::string>{a, b}));
    EXPECT_EQ(Paths(message.GetFiles(true)), (std::vector<std::string>{a, b}));
    const auto& mine = message.GetMessage().Attachments();
    EXPECT_FALSE(mine[0].AutoDelete());
    EXPECT_FALSE(mine[1].AutoDelete());
    EXPECT_TRUE(mine[2].AutoDelete()) << "the header stays the library's";
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(other.GetMessage().Attachments()[i].AutoDelete()) << i;
        EXPECT_TRUE(in.mail.Attachments()[i].AutoDelete()) << i;
    }
}

TEST(PyloMsgFiles, TakenOverFilesOutliveEveryHolder) {
    std::string a, header;
    {
        Received in;
        a = in.Attach("a.bin", "a", true);
        header = in.Attach("PYLO.ini", kFullHeader, true);
        {
            PyloMsg message;
            ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
            message.GetFiles(true);
        }
        in.mail = EMessage();
        EXPECT_TRUE(std::filesystem::exists(a)) << "taken over";
        EXPECT_FALSE(std::filesystem::exists(header)) << "the library's file goes";
        std::filesystem::remove(a);
    }
}

TEST(PyloMsgFiles, CopiesKeepTheirOwnLists) {
    PyloMsg message;
    message.AddFile("/one", false);
    PyloMsg copy = message;
    copy.AddFile("/two", false);
    EXPECT_EQ(Paths(message.GetFiles(false)), (std::vector<std::string>{"/one"}));
    EXPECT_EQ(Paths(copy.GetFiles(false)), (std::vector<std::string>{"/one", "/two"}));
    message.AddFile("/three", false);
    EXPECT_EQ(Paths(copy.GetFiles(false)), (std::vector<std::string>{"/one", "/two"}));
}

TEST(PyloMsgFiles, DropFilesRemovesTheLibrarysFilesOnly) {
    struct Case {
        const char* what;
        bool hostFile;
        bool result;  // the mail library's: true when no file is left
    };
    for (const Case& c :
         {Case{"library's files", false, true}, Case{"with a host file", true, false}}) {
        SCOPED_TRACE(c.what);
        Received in;
        const std::string owned = in.Attach("a.bin", "a", true);
        const std::string header = in.Attach("PYLO.ini", kFullHeader, true);
        const std::string hosts = c.hostFile ? in.Attach("b.bin", "b", false) : std::string();
        PyloMsg message;
        ASSERT_TRUE(message.FromMsg(in.mail, ERecipient()));
        in.mail = EMessage();
        EXPECT_EQ(message.DropFiles(), c.result);
        EXPECT_FALSE(std::filesystem::exists(owned));
        EXPECT_FALSE(std::filesystem::exists(header));
        if (c.hostFile) {
            EXPECT_TRUE(std::filesystem::exists(hosts));
        }
        EXPECT_EQ(message.GetMessage().Attachments().Size(), c.hostFile ? 3u : 2u);
    }
}

}  // namespace
