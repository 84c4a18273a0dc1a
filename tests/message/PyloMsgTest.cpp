// PyloMsg: construction, copying, equality, the subject marker and the body.
#include "message/PyloMsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/message/MessageTesting.h"

namespace {

using EMapi::EMessage;
using pylo::Chaine;
using namespace pylo::message_testing;

std::string Warning(const std::string& app) {
    return "ATTENTION : Le contenu de ce message est destin\xE9 au logiciel " +
           std::string(kSocietyName) + " " + app + "\n" + std::string(92, '-');
}

// Name, Address, Code, Site, App, Folder of a party.
std::vector<std::string> Values(const PyloRecipient& party) {
    const EIniFile::SectionDesc section = party.AsSection();
    std::vector<std::string> values;
    for (const char* key : {"Name", "Address", "Code", "Site", "App", "Folder"}) {
        values.push_back(Text(section[key]));
    }
    return values;
}

EMessage MailWithSubject(const std::string& subject) {
    EMessage mail;
    mail.Subject() = subject.c_str();
    return mail;
}

TEST(PyloMsgModel, ANewMessageComesFromTheLocalApplicationToAnUnnamedSite) {
    const PyloMsg message;
    EXPECT_EQ(Values(message.Sender()),
              (std::vector<std::string>{"", "", "", kSiteName, kShortName, kFolder}));
    EXPECT_EQ(Values(message.Recipient()),
              (std::vector<std::string>{"", "", "", "", kShortName, kFolder}));
    EXPECT_TRUE(message.Data().IsEmpty());
    EXPECT_TRUE(message.Reference().IsEmpty());
    EXPECT_EQ(message.Version(), 0u);
    EXPECT_EQ(Text(message.GetMessage().Subject()), kMarker);
    EXPECT_EQ(Text(message.GetMessage().Body()), Warning(kShortName) + "\r\nText:\r\n");
    EXPECT_TRUE(message.GetMessage().Identifier().IsEmpty());
    EXPECT_TRUE(message.GetMessage().Attachments().IsEmpty());
}

TEST(PyloMsgModel, TheSiteNameIsReadAtConstruction) {
    const PublishedValue site("Site.Name", "LAUSANNE");
    const PublishedValue folder("Folder.Society", "DOS9");
    const PyloMsg message;
    EXPECT_EQ(Text(message.Sender().Site()), "LAUSANNE");
    EXPECT_EQ(Text(message.Sender().Folder()), "DOS9");
    EXPECT_EQ(Text(message.Recipient().Folder()), "DOS9");
}

TEST(PyloMsgModel, AMailWithoutTheMarkerGivesAnEmptyMessage) {
    for (const char* subject : {"", "Hello", "PYTMsg", "PYTMsg:x", " PYTMsg :x", "ORXMsg :x"}) {
        SCOPED_TRACE(subject);
        const PyloMsg message(MailWithSubject(subject));
        EXPECT_EQ(Values(message.Sender()), std::vector<std::string>(6));
        EXPECT_EQ(Values(message.Recipient()), std::vector<std::string>(6));
        EXPECT_TRUE(message.Data().IsEmpty());
        EXPECT_TRUE(message.Reference().IsEmpty());
        EXPECT_EQ(message.Version(), 0u);
        EXPECT_TRUE(message.GetMessage().Subject().IsEmpty());
        EXPECT_TRUE(message.GetMessage().Body().IsEmpty());
    }
}

TEST(PyloMsgModel, EqualityIsTheMailMessagesAlone) {
    EMessage mail = MailWithSubject(std::string(kMarker) + "x");
    mail.Identifier() = "7.42";
    mail.MessageId() = "<a@b>";
    PyloMsg first(mail);
    PyloMsg second(mail);
    first.Data() = "one";
    second.Data() = "two";
    second.Version() = 3;
    EXPECT_TRUE(first == second);

    EMessage other = mail;
    other.MessageId() = "<c@d>";
    EXPECT_FALSE(first == PyloMsg(other));
}

TEST(PyloMsgModel, InvalidateIdKeepsEverythingElse) {
    EMessage mail = MailWithSubject(std::string(kMarker) + "subject");
    mail.Identifier() = "1.2";
    mail.Body() = "body";
    PyloMsg message(mail);
    message.AddFile("/nowhere/file.bin", false);
    EXPECT_TRUE(message.InvalidateID());
    EXPECT_TRUE(message.GetMessage().Identifier().IsEmpty());
    EXPECT_EQ(Text(message.GetMessage().Subject()), std::string(kMarker) + "subject");
    EXPECT_EQ(Text(message.GetMessage().Body()), "body");
    EXPECT_EQ(message.GetMessage().Attachments().Size(), 1u);
}

TEST(PyloMsgModel, CopiesCarryEveryValue) {
    PyloMsg message;
    message.Version() = 7;
    message.Data() = "op";
    message.Reference() = "ref";
    message.Recipient().Site() = "B";
    const PyloMsg copy(message);
    PyloMsg assigned;
    assigned = message;
    for (const PyloMsg* m : std::vector<const PyloMsg*>{&copy, &assigned}) {
        EXPECT_EQ(m->Version(), 7u);
        EXPECT_EQ(Text(m->Data()), "op");
        EXPECT_EQ(Text(m->Reference()), "ref");
        EXPECT_EQ(Text(m->Recipient().Site()), "B");
    }
    message.Data() = "changed";
    EXPECT_EQ(Text(copy.Data()), "op");
}

// --- Subject -----------------------------------------------------------------

TEST(PyloMsgSubject, TheMarkerIsTheSocietyIdAndMsg) {
    EXPECT_EQ(Text(MarkerProbe::iGetmsgMarker()), kMarker);
    PyloMsg message;
    EXPECT_TRUE(message.SetSubject("Facture \xE9t\xE9"));
    EXPECT_EQ(Text(message.GetMessage().Subject()), std::string(kMarker) + "Facture \xE9t\xE9");
    EXPECT_EQ(Text(message.GetSubject()), "Facture \xE9t\xE9");
}

TEST(PyloMsgSubject, IsPyloMsgComparesTheMarkerExactly) {
    struct Case {
        std::string subject;
        bool marked;
    };
    const std::vector<Case> cases = {
        {"PYTMsg :", true},
        {"PYTMsg :text", true},
        {"PYTMsg :PYTMsg :", true},
        {"pytmsg :text", false},
        {"PYTMsg:text", false},
        {"PYTMsg ", false},
        {"", false},
        {" PYTMsg :", false},
        {"ORXMsg :text", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PyloMsg::IsPyloMsg(MailWithSubject(c.subject)), c.marked) << c.subject;
    }
}

TEST(PyloMsgSubject, GetSubjectDropsAsManyCharactersAsTheMarkerHas) {
    // Only marked subjects reach a message (SetSubject adds the marker, FromMsg
    // takes marked mail only); the leading characters are not compared again.
    struct Case {
        std::string subject;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"PYTMsg :", ""},
        {"PYTMsg :a", "a"},
        {"pytmsg :Lower", "Lower"},
        {"PYTMSG :abc", "abc"},
        {"PYTMsg :PYTMsg :", "PYTMsg :"},
    };
    for (const Case& c : cases) {
        PyloMsg message;
        ASSERT_TRUE(message.FromMsg(MailWithSubject(c.subject), EMapi::ERecipient()));
        EXPECT_EQ(Text(message.GetSubject()), c.text) << c.subject;
    }
    PyloMsg message;
    message.SetSubject("");
    EXPECT_EQ(Text(message.GetSubject()), "");
}

// --- Body ----------------------------------------------------------------------

TEST(PyloMsgBody, SetBodyWritesTheWarningTheTextLineAndTheText) {
    PyloMsg message;
    message.Sender().App() = "Paie";
    EXPECT_TRUE(message.SetBody("Bonjour\r\n"));
    EXPECT_EQ(Text(message.GetMessage().Body()), Warning("Paie") + "\r\nText:\r\nBonjour\r\n");
    message.Sender().App() = "Other";
    EXPECT_EQ(Text(message.GetMessage().Body()), Warning("Paie") + "\r\nText:\r\nBonjour\r\n")
        << "the warning is fixed when SetBody runs";
}

TEST(PyloMsgBody, TextComesBackWithCrLfBetweenItsLines) {
    struct Case {
        const char* what;
        std::string text;
        std::string back;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"one line", "Bonjour", "Bonjour"},
        {"bare line feed", "a\nb", "a\r\nb"},
        {"crlf kept", "a\r\nb", "a\r\nb"},
        {"leading empty lines dropped", "\r\n\r\na\r\nb", "a\r\nb"},
        {"trailing break kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"inner empty line kept", "a\r\n\r\nb", "a\r\n\r\nb"},
        {"carriage returns at line ends stripped", "\ra\r\r\nb", "a\r\nb"},
        {"a Text: line of its own", "a\r\nText:\r\nb", "a\r\nText:\r\nb"},
        {"accents", "Z\xFCrich \x80 100", "Z\xFCrich \x80 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PyloMsg message;
        message.SetBody(c.text.c_str());
        EXPECT_EQ(Text(message.GetBody()), c.back);
    }
}

TEST(PyloMsgBody, OnlyALineThatIsExactlyTextCounts) {
    struct Case {
        const char* what;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no marker line", "Hello\r\nworld", ""},
        {"blank before", "w\r\n Text:\r\nx", ""},
        {"blank after", "w\r\nText: \r\nx", ""},
        {"small letters", "w\r\ntext:\r\nx", ""},
        {"exact", "w\r\nText:\r\nx", "x"},
        {"first marker line wins", "Text:\r\nText:\r\nx", "Text:\r\nx"},
        {"bare line feeds", "w\nText:\nx\ny", "x\r\ny"},
        {"nothing after it", "w\r\nText:", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EMessage mail = MailWithSubject(kMarker);
        mail.Body() = c.body.c_str();
        PyloMsg message(mail);
        EXPECT_EQ(Text(message.GetBody()), c.text);
    }
}

}  // namespace
