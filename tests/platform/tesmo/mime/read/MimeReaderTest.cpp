// MimeReader on received mails: header texts decoded to Windows-1252, the
// choice of the body, the attachment list and its extraction, malformed
// mails read as far as they go, and the cost of a header walk and of a
// large attachment.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "platform/tesmo/mime/read/ParsedMail.h"
#include "platform/tesmo/mime/write/MimeWriter.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/ForkedChild.h"

namespace EMapi {
namespace {

using namespace testing_mime;

const std::string kFixtures = PYLO_MIME_FIXTURES;

// Unix seconds as the ETimeStamp of the library.
pylo::ETimeStamp Unix(std::int64_t seconds) {
    return pylo::ETimeStamp::FromTicks((seconds + 62135596800LL) * 10000000LL);
}

// ---------------------------------------------------------------------------
// Header fields

struct HeaderCase {
    const char* name;
    std::string header;
    std::string subject;
    std::string fromName;
    std::string fromAddress;
    std::string messageId;
    std::int64_t date;  // Unix seconds, 0 for none
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class ReadHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeaderTest, FillsTheFourFields) {
    const HeaderCase& c = GetParam();
    EMessage mail;
    mail.Subject() = "stale";
    mail.MessageId() = "<stale@x>";
    mail.Date() = Unix(1);
    mail.Body() = "the body stays";
    MimeReader::ReadHeader(c.header, mail);
    EXPECT_EQ(Str(mail.Subject()), c.subject);
    EXPECT_EQ(Str(mail.Originator().Name()), c.fromName);
    EXPECT_EQ(Str(mail.Originator().Address()), c.fromAddress);
    EXPECT_EQ(Str(mail.MessageId()), c.messageId);
    EXPECT_EQ(mail.Date(), c.date == 0 ? pylo::ETimeStamp() : Unix(c.date));
    EXPECT_EQ(Str(mail.Body()), "the body stays");
}

// 2024-01-02 09:00:00 UTC
constexpr std::int64_t kJan2 = 1704186000;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadHeaderTest,
    ::testing::Values(
        HeaderCase{"Plain",
                   "From: \"Ana Lima\" <ana@example.org>\r\nSubject: Hello\r\n"
                   "Message-ID: <a.1@example.org>\r\n"
                   "Date: Tue, 02 Jan 2024 10:00:00 +0100\r\n",
                   "Hello", "Ana Lima", "ana@example.org", "<a.1@example.org>", kJan2},
        HeaderCase{"LfLineEnds",
                   "From: ana@example.org\nSubject: Hello\nDate: Tue, 02 Jan 2024 "
                   "09:00:00 +0000\n",
                   "Hello", "", "ana@example.org", "", kJan2},
        HeaderCase{"Utf8EncodedWord", "Subject: =?UTF-8?B?Q2Fmw6kg4oKsIMWT?=\r\n",
                   "Caf\xE9 \x80 \x9C", "", "", "", 0},
        HeaderCase{"Latin1QWithUnderscore", "Subject: =?iso-8859-1?Q?na=EFve_text?=\r\n",
                   "na\xEFve text", "", "", "", 0},
        HeaderCase{"Windows1252Word", "Subject: =?windows-1252?Q?=80_=9C?=\r\n", "\x80 \x9C", "",
                   "", "", 0},
        HeaderCase{"CharacterOutsideWindows1252", "Subject: =?utf-8?B?zqkgYQ==?=\r\n", "? a", "",
                   "", "", 0},
        HeaderCase{"AdjacentWordsJoin", "Subject: =?utf-8?Q?a?= =?utf-8?Q?b?= c\r\n", "ab c", "",
                   "", "", 0},
        HeaderCase{"Raw8BitUtf8", "Subject: Caf\xC3\xA9\r\n", "Caf\xE9", "", "", "", 0},
        HeaderCase{"Raw8BitWindows1252", "Subject: Caf\xE9 \x80\r\n", "Caf\xE9 \x80", "", "", "",
                   0},
        HeaderCase{"UnknownCharsetWord", "Subject: =?x-no-such-charset?Q?caf=E9?=\r\n", "caf\xE9",
                   "", "", "", 0},
        // The five bytes Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90,
        // 0x9D), which iconv's windows-1252 refuses, come back as they were sent.
        HeaderCase{"Windows1252WordUndefinedBytes",
                   "Subject: =?windows-1252?Q?a=81b=8Dc=8Fd=90e=9D_=80?= x\r\n",
                   "a\x81"
                   "b\x8D"
                   "c\x8F"
                   "d\x90"
                   "e\x9D \x80 x",
                   "", "", "", 0},
        HeaderCase{"Cp1252AliasBWordWithLanguage",
                   "Subject: =?x-cp1252*fr?b?gY2PkJ0ggA==?= =?utf-8?q?=C3=A9?=\r\n",
                   "\x81\x8D\x8F\x90\x9D \x80\xE9", "", "", "", 0},
        HeaderCase{"Raw8BitUndefinedBytes", "Subject: Caf\xE9 \x81\x9D Caf\xC3\xA9\r\n",
                   "Caf\xE9 \x81\x9D Caf\xE9", "", "", "", 0},
        HeaderCase{"FromNameUndefinedBytes",
                   "From: =?windows-1252?Q?Jos=E9_=8F?= <j@example.org>\r\n"
                   "From: second@example.org\r\n",
                   "", "Jos\xE9 \x8F", "j@example.org", "", 0},
        HeaderCase{"QuotedFromNameUndefinedBytes",
                   "From: \"=?windows-1252?Q?=9D?= x, y\" <j@example.org>\r\n", "", "\x9D x, y",
                   "j@example.org", "", 0},
        HeaderCase{"LastSubjectWins", "Subject: first \x81\r\nSubject: second \x90\r\n",
                   "second \x90", "", "", "", 0},
        HeaderCase{"FoldedSubject", "Subject: one\r\n two\r\n", "one two", "", "", "", 0},
        HeaderCase{"EncodedFromName", "From: =?utf-8?Q?J=C3=B6rg_M=C3=BCller?= <j@example.org>\r\n",
                   "", "J\xF6rg M\xFCller", "j@example.org", "", 0},
        HeaderCase{"FromWithoutName", "From: <solo@example.org>\r\n", "", "", "solo@example.org",
                   "", 0},
        HeaderCase{"FoldedMessageId", "Message-ID:\r\n <folded@example.org>\r\n", "", "", "",
                   "<folded@example.org>", 0},
        HeaderCase{"UnreadableDate", "Date: sometime soon\r\n", "", "", "", "", 0},
        HeaderCase{"Empty", "", "", "", "", "", 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(ReadHeaderRecipientsTest, FillsToAndCcWithGroupsFlattened) {
    EListRecipients list(pylo::Chaine("old@example.org"), pylo::Chaine("old2@example.org"),
                         pylo::Chaine("hidden@example.org"));
    MimeReader::ReadHeaderRecipients(
        "To: \"Ana\" <ana@example.org>, team: b@example.org, c@example.org;\r\n"
        "Cc: =?iso-8859-1?Q?Ren=E9?= <rene@example.org>\r\n"
        "Subject: x\r\n"
        "Cc: =?windows-1252?Q?=90_Zo=EB?= <zoe@example.org>, raw\x8D <raw@example.org>\r\n",
        list);
    ASSERT_EQ(list.To().Size(), 3u);
    EXPECT_EQ(list.To()[0], ERecipient("Ana", "ana@example.org"));
    EXPECT_EQ(list.To()[1], ERecipient("", "b@example.org"));
    EXPECT_EQ(list.To()[2], ERecipient("", "c@example.org"));
    ASSERT_EQ(list.Cc().Size(), 3u);
    EXPECT_EQ(list.Cc()[0], ERecipient("Ren\xE9", "rene@example.org"));
    EXPECT_EQ(list.Cc()[1], ERecipient("\x90 Zo\xEB", "zoe@example.org"));
    EXPECT_EQ(list.Cc()[2], ERecipient("raw\x8D", "raw@example.org"));
    EXPECT_TRUE(list.Bcc().IsEmpty());
}

// ---------------------------------------------------------------------------
// Body and attachment list

struct StructureCase {
    const char* name;
    std::string mail;
    std::string body;
    std::vector<std::string> attachments;  // display names, in order
};

void PrintTo(const StructureCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Multipart(const std::string& type, const std::vector<std::string>& parts,
                      const std::string& boundary = "XYZ") {
    std::string mail =
        "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const std::string& part : parts) mail += "--" + boundary + "\r\n" + part + "\r\n";
    return mail + "--" + boundary + "--\r\n";
}

std::string Mail(const std::string& mimeTree) {
    return "From: ana@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n" + mimeTree;
}

const std::string kPlain = "Content-Type: text/plain; charset=us-ascii\r\n\r\nplain text";
const std::string kHtml = "Content-Type: text/html; charset=us-ascii\r\n\r\n<p>html</p>";

class StructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(StructureTest, ChoosesTheBodyAndListsTheRest) {
    const StructureCase& c = GetParam();
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), c.mail);
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    EXPECT_EQ(Str(read.mail.Body()), c.body);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < read.mail.Attachments().Size(); ++i) {
        names.push_back(Str(read.mail.Attachments()[i].DisplayName()));
        EXPECT_EQ(read.mail.Attachments()[i].PartIndex(), static_cast<int>(i));
        EXPECT_TRUE(read.mail.Attachments()[i].PathName().IsEmpty());
    }
    EXPECT_EQ(names, c.attachments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructureTest,
    ::testing::Values(
        StructureCase{"SinglePart", Mail(kPlain), "plain text", {}},
        // The alternatives of the body and the parts related to them are the
        // body, not files (RFC 2046 5.1.4): the plain one is the body.
        StructureCase{"AlternativeTakesPlain",
                      Mail(Multipart("alternative", {kHtml, kPlain})),
                      "plain text",
                      {}},
        StructureCase{
            "AlternativeWithoutPlainTakesTheFirstText",
            Mail(Multipart("alternative", {"Content-Type: image/png\r\n\r\nx", kHtml,
                                           "Content-Type: text/enriched\r\n\r\nenriched"})),
            "<p>html</p>",
            {}},
        StructureCase{
            "AlternativeWithoutText",
            Mail(Multipart("mixed",
                           {Multipart("alternative", {"Content-Type: image/png\r\n\r\nx"}, "alt"),
                            kPlain})),
            "",
            {"attachment"}},
        StructureCase{
            "RelatedHtmlAndItsImages",
            Mail(Multipart("mixed", {Multipart("related",
                                               {kHtml,
                                                "Content-Type: image/png; name=\"a.png\"\r\n"
                                                "Content-ID: <a@x>\r\n\r\nx"},
                                               "rel"),
                                     "Content-Type: application/pdf; name=\"f.pdf\"\r\n\r\nx"})),
            "<p>html</p>",
            {"f.pdf"}},
        // A mixed part inside an alternative (some mail programs attach files
        // to the HTML that way): named parts there are files, the rest is text.
        StructureCase{
            "FilesOfAMixedAlternative",
            Mail(Multipart("alternative", {kPlain, Multipart("mixed",
                                                             {kHtml,
                                                              "Content-Type: application/pdf; "
                                                              "name=\"f.pdf\"\r\n\r\nx",
                                                              kHtml},
                                                             "in")})),
            "plain text",
            {"f.pdf"}},
        StructureCase{"MarkedAttachmentInRelated",
                      Mail(Multipart("related", {kHtml,
                                                 "Content-Type: image/png; name=\"a.png\"\r\n"
                                                 "Content-Disposition: attachment\r\n\r\nx"})),
                      "<p>html</p>",
                      {"a.png"}},
        StructureCase{"HtmlOnly", Mail(kHtml), "<p>html</p>", {}},
        StructureCase{"PlainMarkedAttachmentIsSkipped",
                      Mail(Multipart("mixed", {"Content-Type: text/plain\r\nContent-Disposition: "
                                               "attachment\r\n\r\nnot the body",
                                               kPlain})),
                      "plain text",
                      {"attachment"}},
        StructureCase{"PlainWithNameIsSkipped",
                      Mail(Multipart("mixed", {"Content-Type: text/plain; name=\"notes.txt\""
                                               "\r\n\r\nnot the body",
                                               kPlain})),
                      "plain text",
                      {"notes.txt"}},
        StructureCase{"QuotedPrintableUtf8KeepsCrLf",
                      Mail("Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                           "Gr=C3=BC=C3=9Fe=\r\n aus K=C3=B6ln\r\nzweite Zeile =E2=82=AC\r\n"),
                      "Gr\xFC\xDF"
                      "e aus K\xF6ln\r\nzweite Zeile \x80\r\n",
                      {}},
        StructureCase{"Base64Latin9",
                      Mail("Content-Type: text/plain; charset=iso-8859-15\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\npCBldXJv\r\n"),
                      "\x80 euro",
                      {}},
        StructureCase{
            "NestedDepthFirst",
            Mail(Multipart("mixed",
                           {"Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
                            "--inner\r\n" +
                                kPlain + "\r\n--inner\r\n" + kHtml + "\r\n--inner--",
                            "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=",
                            "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi"})),
            "plain text",
            {"a.pdf", "attachment"}},
        StructureCase{"DispositionFilenameWins",
                      Mail(Multipart("mixed", {kPlain,
                                               "Content-Type: application/octet-stream; "
                                               "name=\"type.bin\"\r\nContent-Disposition: "
                                               "attachment; filename=\"disp.bin\"\r\n\r\nx"})),
                      "plain text",
                      {"disp.bin"}},
        StructureCase{"Rfc2231Continuations",
                      Mail(Multipart("mixed", {kPlain,
                                               "Content-Type: application/octet-stream\r\n"
                                               "Content-Disposition: attachment;\r\n"
                                               " filename*0*=utf-8''%C3%A9t%C3%A9;\r\n"
                                               " filename*1=\".txt\"\r\n\r\nx"})),
                      "plain text",
                      {"\xE9t\xE9.txt"}},
        StructureCase{"Rfc2231Windows1252",
                      Mail(Multipart("mixed", {kPlain,
                                               "Content-Type: application/octet-stream\r\n"
                                               "Content-Disposition: attachment; "
                                               "filename*=windows-1252''%80%9C.txt\r\n\r\nx"})),
                      "plain text",
                      {"\x80\x9C.txt"}},
        StructureCase{"EncodedWordInQuotedName",
                      Mail(Multipart("mixed", {kPlain,
                                               "Content-Type: application/pdf\r\n"
                                               "Content-Disposition: attachment; filename=\""
                                               "=?utf-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\n\r\nx"})),
                      "plain text",
                      {"r\xE9sum\xE9.pdf"}}),
    [](const ::testing::TestParamInfo<StructureCase>& info) {
        return std::string(info.param.name);
    });

// Mails as a person's mail program sends them, written or forwarded with an
// HTML alternative and its inline image, carrying the files of a message.
TEST(ForwardedMailTest, ThePlainAlternativeIsTheBodyAndOnlyAttachedFilesAreFiles) {
    const struct {
        const char* file;
        std::string bodyEnd;
        std::vector<std::pair<std::string, std::string>> files;  // display name, bytes
    } cases[] = {
        {"forwarded-thunderbird.eml",
         "\nText:\nDeux palettes, livraison lundi.\nMerci.\n",
         {{"commande.csv",
           "r\xC3\xA9"
           "f;qt\xC3\xA9\r\nA-100;2\r\nB-200;5\r\n"},
          {"PYLO.ini", "[General]\r\nOperation=ORDER\r\nReference=R-17\r\n"}}},
        {"forwarded-outlook.eml",
         "\nText:\nTrois palettes.\n\n",
         {{"PYLO.ini", "[General]\r\nOperation=ORDER\r\nReference=R-18\r\n"},
          {"liste.csv", "ref;qty\r\nC-300;3\r\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kFixtures + "/" + c.file;
        ReadResult read = ReadMailFile(path);
        ASSERT_TRUE(read.ok) << read.error.Text();
        const std::string body = Str(read.mail.Body());
        EXPECT_EQ(body.substr(0, 14), "Bonjour Bob,\n\n");
        ASSERT_GE(body.size(), c.bodyEnd.size());
        EXPECT_EQ(body.substr(body.size() - c.bodyEnd.size()), c.bodyEnd);
        EXPECT_EQ(body.find("html"), std::string::npos) << body;
        ASSERT_EQ(read.mail.Attachments().Size(), c.files.size());

        PrivateDirectory directory;
        pylo::Chaine error;
        ASSERT_TRUE(directory.Create(error));
        ASSERT_TRUE(MimeReader::ExtractAttachments(path, read.mail, directory, true, error))
            << error.Text();
        for (std::uint32_t i = 0; i < c.files.size(); ++i) {
            const EAttachedFile& file = read.mail.Attachments()[i];
            EXPECT_EQ(Str(file.DisplayName()), c.files[i].first);
            const std::string bytes = ReadBytes(Str(file.PathName()));
            EXPECT_EQ(bytes.substr(0, c.files[i].second.size()), c.files[i].second);
        }
        EXPECT_TRUE(read.mail.DropFiles());
    }
}

TEST(DeclaredSizeTest, EstimatesEncodedParts) {
    // 3000 bytes of base64 content (4000 characters in lines of 76) and 500
    // bytes sent as they are.
    std::string base64;
    for (int i = 0; i < 4000; ++i) {
        base64 += 'A';
        if (i % 76 == 75) base64 += "\r\n";
    }
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"),
               Mail(Multipart("mixed", {kPlain,
                                        "Content-Type: application/octet-stream\r\n"
                                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                                            base64,
                                        "Content-Type: application/octet-stream\r\n\r\n" +
                                            std::string(500, 'x')})));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.mail.Attachments().Size(), 2u);
    EXPECT_GE(read.mail.Attachments()[0].Size(), 3000u);
    EXPECT_LE(read.mail.Attachments()[0].Size(), 3100u);
    EXPECT_GE(read.mail.Attachments()[1].Size(), 500u);
    EXPECT_LE(read.mail.Attachments()[1].Size(), 502u);
}

TEST(ReadMessageTest, WithoutListingLeavesTheAttachmentsAlone) {
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), Mail(Multipart("mixed", {kPlain, kHtml})));
    EMessage mail;
    EAttachedFile mine;
    mine.SetFile("/nowhere/file", "mine");
    mail.Attachments().Append(mine);
    pylo::Chaine error;
    ASSERT_TRUE(MimeReader::ReadMessage(scratch.File("mail"), mail, nullptr, false, error));
    EXPECT_EQ(Str(mail.Body()), "plain text");
    ASSERT_EQ(mail.Attachments().Size(), 1u);
    EXPECT_EQ(Str(mail.Attachments()[0].DisplayName()), "mine");
}

TEST(ReadMessageTest, FailsOnlyWhenTheFileCannotBeRead) {
    ScratchDirectory scratch;
    EMessage mail;
    pylo::Chaine error;
    EXPECT_FALSE(MimeReader::ReadMessage(scratch.File("absent"), mail, nullptr, true, error));
    EXPECT_FALSE(error.IsEmpty());
    error = pylo::Chaine();
    EXPECT_FALSE(MimeReader::ReadMessage(scratch.Path(), mail, nullptr, true, error));
    EXPECT_FALSE(error.IsEmpty());

    WriteBytes(scratch.File("empty"), "");
    ReadResult read = ReadMailFile(scratch.File("empty"));
    EXPECT_TRUE(read.ok) << read.error.Text();
    EXPECT_TRUE(read.mail.Subject().IsEmpty());
    EXPECT_TRUE(read.mail.Body().IsEmpty());
    EXPECT_TRUE(read.mail.Attachments().IsEmpty());
}

// ---------------------------------------------------------------------------
// Malformed mails

TEST(MalformedMailTest, NoMimeStructureIsOneTextBody) {
    ReadResult read = ReadMailFile(kFixtures + "/no-mime.eml");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Str(read.mail.Subject()), "plain text only");
    EXPECT_EQ(read.mail.Originator(), ERecipient("Ana Lima", "ana@example.org"));
    EXPECT_EQ(Str(read.mail.MessageId()), "<plain.1@example.org>");
    EXPECT_EQ(read.mail.Date(), Unix(kJan2 + 3600));
    EXPECT_EQ(Str(read.mail.Body()), "Hello Bob,\nthis mail has no MIME header at all.\n");
    EXPECT_TRUE(read.mail.Attachments().IsEmpty());
    ASSERT_EQ(read.list.To().Size(), 1u);
    EXPECT_EQ(read.list.To()[0], ERecipient("", "bob@example.org"));
}

TEST(MalformedMailTest, BrokenBase64DecodesAsFarAsItGoes) {
    const std::string path = kFixtures + "/broken-base64.eml";
    ReadResult read = ReadMailFile(path);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Str(read.mail.Body()), "See the attachment.");
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(MimeReader::ExtractAttachments(path, read.mail, directory, true, error))
        << error.Text();
    const std::string bytes = ReadBytes(Str(read.mail.Attachments()[0].PathName()));
    EXPECT_EQ(bytes.substr(0, 24), "Hello, attachment world!");
    // The files go before their directory, which is removed only when empty.
    EXPECT_TRUE(read.mail.DropFiles());
}

TEST(MalformedMailTest, UnknownCharsetTakesTheBytesAsTheyAre) {
    ReadResult read = ReadMailFile(kFixtures + "/unknown-charset.eml");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Str(read.mail.Body()), "caf\xE9 cr\xE9me\n");
    EXPECT_EQ(Str(read.mail.Subject()), "caf\xE9 au lait");
    EXPECT_EQ(read.mail.Originator(), ERecipient("Jos\xE9", "jose@example.org"));
}

TEST(MalformedMailTest, TruncatedMultipartKeepsWhatArrived) {
    const std::string path = kFixtures + "/truncated-multipart.eml";
    ReadResult read = ReadMailFile(path);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Str(read.mail.Body()), "The body.");
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    EXPECT_EQ(Str(read.mail.Attachments()[0].DisplayName()), "half.txt");
    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(MimeReader::ExtractAttachments(path, read.mail, directory, true, error));
    EXPECT_EQ(ReadBytes(Str(read.mail.Attachments()[0].PathName())).substr(0, 17),
              "first half of the");
    EXPECT_TRUE(read.mail.DropFiles());
}

TEST(MalformedMailTest, MultipartWithoutBoundaryIsRead) {
    ReadResult read = ReadMailFile(kFixtures + "/no-boundary.eml");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Str(read.mail.Subject()), "no boundary");
}

TEST(MalformedMailTest, MegabyteHeaderLinesAreReadAsTheyAre) {
    const std::string longSubject(1 << 20, 's');
    const std::string header = "X-Filler: " + std::string(1 << 20, 'a') +
                               "\r\nSubject: " + longSubject + "\r\nFrom: ana@example.org\r\n";
    EMessage mail;
    MimeReader::ReadHeader(header, mail);
    EXPECT_EQ(Str(mail.Subject()), longSubject);
    EXPECT_EQ(Str(mail.Originator().Address()), "ana@example.org");

    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), header + "\r\nthe body\r\n");
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.mail.Subject().Length(), longSubject.size());
    EXPECT_EQ(Str(read.mail.Body()), "the body\r\n");
}

// ---------------------------------------------------------------------------
// Extraction

struct BadName {
    const char* name;
    std::string disposition;  // the Content-Disposition value
    std::string displayName;  // as listed
};

TEST(ExtractAttachmentsTest, HostileNamesStayInsideTheDirectory) {
    const std::vector<BadName> names = {
        {"climbing", "attachment; filename=\"../../x\"", "../../x"},
        {"absolute", "attachment; filename=\"/etc/passwd\"", "/etc/passwd"},
        {"backslash", "attachment; filename=\"a\\\\b\"", ""},
        {"empty", "attachment; filename=\"\"", "attachment"},
        {"encodedClimb", "attachment; filename=\"=?utf-8?Q?=2E=2E=2F?=\"", "../"},
        {"nul", "attachment; filename*=utf-8''a%00b.txt", ""},
        {"dot", "attachment; filename=\".\"", "."},
        {"dotdot", "attachment; filename=\"..\"", ".."},
        {"long", "attachment; filename=\"" + std::string(296, 'n') + ".txt\"", ""},
        {"same1", "attachment; filename=\"same.txt\"", "same.txt"},
        {"same2", "attachment; filename=\"same.txt\"", "same.txt"},
    };
    std::vector<std::string> parts = {kPlain};
    for (std::size_t i = 0; i < names.size(); ++i) {
        parts.push_back("Content-Type: application/octet-stream\r\nContent-Disposition: " +
                        names[i].disposition + "\r\n\r\ncontent " + std::to_string(i));
    }
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), Mail(Multipart("mixed", parts)));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.mail.Attachments().Size(), names.size());

    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error))
        << error.Text();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(directory.Path().c_str(), resolved), nullptr);
    const std::string root = resolved;
    std::set<std::string> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].name);
        const EAttachedFile& attachment = read.mail.Attachments()[static_cast<std::uint32_t>(i)];
        if (!names[i].displayName.empty()) {
            EXPECT_EQ(Str(attachment.DisplayName()), names[i].displayName);
        }
        const std::string path = Str(attachment.PathName());
        ASSERT_NE(realpath(path.c_str(), resolved), nullptr) << path;
        EXPECT_EQ(std::string(resolved).substr(0, root.size() + 1), root + "/") << resolved;
        EXPECT_EQ(std::string(resolved).find('/', root.size() + 1), std::string::npos);
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_NE(file[0], '.');
        EXPECT_LE(file.size(), 130u);
        EXPECT_TRUE(files.insert(file).second) << "twice: " << file;
        EXPECT_EQ(ReadBytes(path), "content " + std::to_string(i));
        EXPECT_EQ(attachment.Size(), ReadBytes(path).size());
        EXPECT_TRUE(attachment.AutoDelete());
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(files.count("same.txt") == 1 && files.count("same (2).txt") == 1);
    EXPECT_TRUE(read.mail.DropFiles());
}

// However a name was written, the file lies under it in UTF-8, the file
// system's text, so that the path the host gets opens it; the display name
// is the same name in Windows-1252.
TEST(ExtractAttachmentsTest, FilesAreNamedInUtf8WhateverTheMailsCharset) {
    const struct {
        const char* name;
        std::string disposition;  // the Content-Disposition value
        std::string displayName;  // Windows-1252
        std::string fileName;     // UTF-8
    } cases[] = {
        {"utf8Rfc2231", "attachment; filename*=utf-8''r%C3%A9sum%C3%A9.csv", "r\xE9sum\xE9.csv",
         "r\xC3\xA9sum\xC3\xA9.csv"},
        {"windows1252Rfc2231", "attachment; filename*=windows-1252''d%E9j%E0.csv", "d\xE9j\xE0.csv",
         "d\xC3\xA9j\xC3\xA0.csv"},
        {"rfc2047", "attachment; filename=\"=?iso-8859-1?Q?na=EFve.csv?=\"", "na\xEFve.csv",
         "na\xC3\xAFve.csv"},
        {"undeclaredWindows1252", "attachment; filename=\"r\xE9sum\xE9 \x80.csv\"",
         "r\xE9sum\xE9 \x80.csv", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.csv"},
        {"undeclaredUtf8", "attachment; filename=\"\xC3\xA9t\xC3\xA9.csv\"", "\xE9t\xE9.csv",
         "\xC3\xA9t\xC3\xA9.csv"},
        {"euroIn1252", "attachment; filename*=windows-1252''%80.txt", "\x80.txt",
         "\xE2\x82\xAC.txt"},
        // Windows-1252 has no omega: only the display name loses it.
        {"outside1252", "attachment; filename*=utf-8''%CE%A9mega.txt", "?mega.txt",
         "\xCE\xA9mega.txt"},
    };
    std::vector<std::string> parts = {kPlain};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        parts.push_back("Content-Type: application/octet-stream\r\nContent-Disposition: " +
                        cases[i].disposition + "\r\n\r\ncontent " + std::to_string(i));
    }
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), Mail(Multipart("mixed", parts)));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.mail.Attachments().Size(), std::size(cases));
    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error))
        << error.Text();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const EAttachedFile& attachment = read.mail.Attachments()[static_cast<std::uint32_t>(i)];
        EXPECT_EQ(Str(attachment.DisplayName()), cases[i].displayName);
        const std::string path = Str(attachment.PathName());
        EXPECT_EQ(path, directory.Path() + "/" + cases[i].fileName);
        EXPECT_EQ(ReadBytes(path), "content " + std::to_string(i));
    }
    EXPECT_TRUE(read.mail.DropFiles());
}

TEST(ExtractAttachmentsTest, OnlyAttachmentsWithAPartAndNoFileAreWritten) {
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"),
               Mail(Multipart("mixed", {kPlain,
                                        "Content-Type: application/octet-stream; "
                                        "name=\"one\"\r\n\r\nfirst",
                                        "Content-Type: application/octet-stream; "
                                        "name=\"two\"\r\n\r\nsecond"})));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_EQ(read.mail.Attachments().Size(), 2u);
    WriteBytes(scratch.File("kept"), "kept");
    read.mail.Attachments()[0].SetReceivedFile(pylo::Chaine(scratch.File("kept").c_str()), 4,
                                               false);
    EAttachedFile toSend;
    toSend.SetFile(pylo::Chaine(scratch.File("kept").c_str()), "to send");
    read.mail.Attachments().Append(toSend);

    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, false, error));
    EXPECT_EQ(Str(read.mail.Attachments()[0].PathName()), scratch.File("kept"));
    const std::string second = Str(read.mail.Attachments()[1].PathName());
    EXPECT_EQ(second, directory.Path() + "/two");
    EXPECT_EQ(ReadBytes(second), "second");
    EXPECT_FALSE(read.mail.Attachments()[1].AutoDelete());
    EXPECT_EQ(Str(read.mail.Attachments()[2].PathName()), scratch.File("kept"));
    EXPECT_EQ(ReadBytes(scratch.File("kept")), "kept");
    std::remove(second.c_str());
}

TEST(ExtractAttachmentsTest, FailsWithoutADirectoryOrAPart) {
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"),
               Mail(Multipart("mixed", {kPlain, "Content-Type: image/png\r\n\r\nx"})));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    PrivateDirectory directory;
    pylo::Chaine error;
    EXPECT_FALSE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error));
    EXPECT_FALSE(error.IsEmpty());
    EXPECT_TRUE(read.mail.Attachments()[0].PathName().IsEmpty());

    ASSERT_TRUE(directory.Create(error));
    read.mail.Attachments()[0].SetPartIndex(5);
    error = pylo::Chaine();
    EXPECT_FALSE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error));
    EXPECT_FALSE(error.IsEmpty());
}

TEST(ExtractAttachmentsTest, AFailedWriteIsAnErrorAndLeavesNoFile) {
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"),
               Mail(Multipart("mixed", {kPlain, "Content-Type: image/png; name=\"small\"\r\n\r\nx",
                                        "Content-Type: image/png; name=\"large\"\r\n\r\n" +
                                            std::string(64 * 1024, 'y')})));
    const std::string mailPath = scratch.File("mail");
    // In a child limited to files of 4 KiB, the second attachment fails as
    // on a full disk (EFBIG instead of ENOSPC).
    const int status = pylo::testing_support::RunInChild([&] {
        EMessage mail;
        pylo::Chaine error;
        PrivateDirectory directory;
        if (!MimeReader::ReadMessage(mailPath, mail, nullptr, true, error) ||
            !directory.Create(error)) {
            return 10;
        }
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        if (MimeReader::ExtractAttachments(mailPath, mail, directory, true, error)) return 11;
        if (error.IsEmpty()) return 12;
        // The first file stays with its attachment, the failed one is gone.
        if (ReadBytes(Str(mail.Attachments()[0].PathName())) != "x") return 13;
        if (!mail.Attachments()[1].PathName().IsEmpty()) return 14;
        if (access((directory.Path() + "/large").c_str(), F_OK) == 0) return 15;
        mail.DropFiles();
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------
// Bounds

constexpr std::size_t kMostText = MimeReader::kMaxBodyBytes;

// Lines of 63 bytes and their CR LF, bytes in all.
std::string TextLines(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 65);
    while (text.size() + 65 <= bytes) text += std::string(63, 'a' + text.size() % 26) + "\r\n";
    return text + std::string(bytes - text.size(), 'z');
}

std::string Base64(const std::string& bytes) {
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string encoded(text);
    g_free(text);
    std::string lines;
    for (std::size_t at = 0; at < encoded.size(); at += 76)
        lines += encoded.substr(at, 76) + "\r\n";
    return lines;
}

// Each attachment read in memory gives the bytes ExtractAttachments writes
// for it, whatever its transfer encoding; one longer than the most asked for
// is said to be too large and gives none. No file is written.
TEST(ReadAttachmentTest, GivesTheBytesExtractAttachmentsWrites) {
    const std::string binary = std::string("\0\x01\xFF\r\n", 5) + std::string(70000, 'b');
    ScratchDirectory scratch;
    WriteBytes(
        scratch.File("mail"),
        Mail(Multipart(
            "mixed", {kPlain, "Content-Type: text/plain; name=\"PYLO.ini\"\r\n\r\n[General]\r\nK=v",
                      "Content-Type: application/octet-stream; name=\"qp\"\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n",
                      "Content-Type: application/octet-stream; name=\"b64\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" +
                          Base64(binary),
                      "Content-Type: application/octet-stream; name=\"empty\"\r\n\r\n",
                      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi"})));
    ParsedMail parsed;
    pylo::Chaine error;
    ASSERT_TRUE(parsed.ParseFile(scratch.File("mail"), error)) << Str(error);
    EMessage mail;
    MimeReader::ReadMessage(parsed, mail, nullptr, true);
    ASSERT_EQ(mail.Attachments().Size(), 5u);
    PrivateDirectory directory;
    ASSERT_TRUE(directory.Create(error));
    EMessage written = mail;
    ASSERT_TRUE(MimeReader::ExtractAttachments(parsed, written, directory, true, error));
    EXPECT_TRUE(ReadBytes(Str(written.Attachments()[2].PathName())) == binary);

    for (std::uint32_t i = 0; i < mail.Attachments().Size(); ++i) {
        const int index = mail.Attachments()[i].PartIndex();
        const std::string file = ReadBytes(Str(written.Attachments()[i].PathName()));
        SCOPED_TRACE(Str(mail.Attachments()[i].DisplayName()));
        for (const std::size_t most : {file.size(), std::size_t{1} << 20}) {
            std::string bytes = "stale";
            bool tooLarge = true;
            ASSERT_TRUE(MimeReader::ReadAttachment(parsed, index, most, bytes, tooLarge, error));
            EXPECT_FALSE(tooLarge);
            EXPECT_TRUE(bytes == file) << bytes.size() << " bytes, not " << file.size();
        }
        if (file.empty()) continue;
        std::string bytes = "stale";
        bool tooLarge = false;
        ASSERT_TRUE(
            MimeReader::ReadAttachment(parsed, index, file.size() - 1, bytes, tooLarge, error));
        EXPECT_TRUE(tooLarge) << "one byte too many";
        EXPECT_EQ(bytes, "");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.Path()),
                            std::filesystem::directory_iterator()),
              5)
        << "nothing written but the five files";

    std::string bytes;
    bool tooLarge = false;
    for (const int index : {-1, 5}) {
        error = pylo::Chaine();
        EXPECT_FALSE(MimeReader::ReadAttachment(parsed, index, 100, bytes, tooLarge, error));
        EXPECT_FALSE(error.IsEmpty());
    }
    EXPECT_FALSE(MimeReader::ReadAttachment(ParsedMail(), 0, 100, bytes, tooLarge, error));
    written.DropFiles();
}

// The mail and the text kept are made when a test asks, not when the
// table is registered: every process of this program registers it, and
// under a sanitizer making megabytes costs seconds.
struct TextCase {
    const char* name;
    std::function<std::string()> mail;
    std::function<std::string()> body;  // what is kept
    bool cut;
};

void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class TextBoundTest : public ::testing::TestWithParam<TextCase> {};

// A text up to the bound is kept whole; a longer one is cut after its last
// line end within it, and the mail says so.
TEST_P(TextBoundTest, KeepsTheTextUpToTheBoundAndSaysWhatWasCut) {
    const TextCase& c = GetParam();
    ScratchDirectory scratch;
    WriteBytes(scratch.File("mail"), c.mail());
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    const std::string body = c.body();
    EXPECT_EQ(read.mail.Body().Length(), body.size());
    EXPECT_TRUE(Str(read.mail.Body()) == body) << "the text kept is the start of the mail's";
    if (c.cut) {
        EXPECT_EQ(Str(read.mail.Omitted()).rfind("The text was cut after 4 MiB", 0), 0u)
            << Str(read.mail.Omitted());
    } else {
        EXPECT_EQ(Str(read.mail.Omitted()), "");
    }
}

const std::string kTextHeader = "Content-Type: text/plain; charset=us-ascii\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TextBoundTest,
    ::testing::Values(
        TextCase{"AsLongAsMayBe", [] { return Mail(kTextHeader + "\r\n" + TextLines(kMostText)); },
                 [] { return TextLines(kMostText); }, false},
        TextCase{"OneByteTooLong",
                 [] { return Mail(kTextHeader + "\r\n" + TextLines(kMostText + 1)); },
                 [] { return TextLines(kMostText - kMostText % 65); }, true},
        TextCase{"Base64",
                 [] {
                     return Mail(kTextHeader + "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 Base64(TextLines(2 * kMostText)));
                 },
                 [] { return TextLines(kMostText - kMostText % 65); }, true},
        TextCase{"WithoutALineEnd",
                 [] { return Mail(kTextHeader + "\r\n" + std::string(kMostText + 9, 'w')); },
                 [] { return std::string(kMostText, 'w'); }, true}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// count addresses, n0@example.org and on.
std::string AddressList(const char* name, std::size_t count) {
    std::string list = name + std::string(": ");
    for (std::size_t i = 0; i < count; ++i) {
        list += (i == 0       ? ""
                 : i % 8 == 0 ? ",\r\n "
                              : ", ") +
                std::string("n") + std::to_string(i) + "@example.org";
    }
    return list + "\r\n";
}

// Past the bound of addresses, a field keeps its first ones, To's first
// among them; the mail says which fields were cut, and its structure,
// files included, reads as it is.
TEST(AddressBoundTest, AFieldKeepsItsFirstAddressesAndTheRestOfTheMailReads) {
    constexpr std::size_t kMost = MimeReader::kMaxAddresses;
    ScratchDirectory scratch;
    const std::string attachment(100000, 'f');
    WriteBytes(scratch.File("mail"),
               AddressList("To", kMost + 500) + AddressList("Cc", kMost + 3) +
                   AddressList("cc", 7) +
                   Mail(Multipart("mixed", {kPlain,
                                            "Content-Type: application/octet-stream; "
                                            "name=\"data.bin\"\r\n\r\n" +
                                                attachment})));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    ASSERT_EQ(read.list.To().Size(), kMost);
    EXPECT_EQ(Str(read.list.To()[0].Address()), "n0@example.org");
    EXPECT_EQ(Str(read.list.To()[kMost - 1].Address()), "n999@example.org");
    EXPECT_EQ(read.list.Cc().Size(), kMost);
    EXPECT_EQ(Str(read.mail.Originator().Address()), "ana@example.org");
    EXPECT_EQ(Str(read.mail.Body()), "plain text");
    const std::string omitted = Str(read.mail.Omitted());
    EXPECT_NE(omitted.find("The To field was cut after its first 1,000 addresses"),
              std::string::npos)
        << omitted;
    EXPECT_NE(omitted.find("The Cc field"), std::string::npos) << omitted;
    EXPECT_EQ(omitted.find("The cc field"), std::string::npos) << "one sentence a field";

    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error))
        << error.Text();
    EXPECT_EQ(ReadBytes(Str(read.mail.Attachments()[0].PathName())), attachment);
    read.mail.DropFiles();

    // The walk's reading of the header cuts the same way.
    EListRecipients list;
    MimeReader::ReadHeaderRecipients(AddressList("To", kMost + 500), list);
    EXPECT_EQ(list.To().Size(), kMost);
}

// A mail of more parts than the bound is not read at all, and says why.
TEST(PartBoundTest, AMailOfTooManyPartsIsNotRead) {
    ScratchDirectory scratch;
    std::vector<std::string> parts(MimeReader::kMaxParts + 1, kPlain);
    WriteBytes(scratch.File("mail"), Mail(Multipart("mixed", parts)));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(Str(read.error), "the mail has more than 1,000 MIME parts: it is not read");
    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    EMessage mail;
    EAttachedFile attachment;
    attachment.SetPartIndex(0);
    mail.Attachments().Append(attachment);
    EXPECT_FALSE(
        MimeReader::ExtractAttachments(scratch.File("mail"), mail, directory, true, error));
    EXPECT_EQ(Str(error), Str(read.error));

    parts.pop_back();
    WriteBytes(scratch.File("mail"), Mail(Multipart("mixed", parts)));
    read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    EXPECT_EQ(read.mail.Attachments().Size(), MimeReader::kMaxParts - 1);
}

// ---------------------------------------------------------------------------
// Cost

// The peak resident size of this process, in KiB.
long PeakKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(MimeCostTest, LargeAttachmentIsNeverHeldInMemory) {
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kMiB = 16;
#else
    constexpr std::size_t kMiB = 100;
#endif
    ScratchDirectory scratch;
    {
        std::string chunk(1 << 20, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        std::ofstream out(scratch.File("big.bin"), std::ios::binary);
        for (std::size_t n = 0; n < kMiB; ++n) {
            for (char& c : chunk) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                c = static_cast<char>(state >> 56);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    const std::string big = scratch.File("big.bin");
    const std::string mailPath = scratch.File("mail");
    // Each step runs in a child of its own, so that the peak it measures is
    // its own and not one left by an earlier step.
    const int wrote = pylo::testing_support::RunInChild([&] {
        EMessage mail;
        mail.Subject() = "big";
        EAttachedFile attachment;
        attachment.SetFile(pylo::Chaine(big.c_str()), "big.bin");
        mail.Attachments().Append(attachment);
        const int fd = open(mailPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        const long before = PeakKiB();
        pylo::Chaine error;
        const bool ok = MimeWriter::Write(mail, EListRecipients(), ERecipient("", "a@example.org"),
                                          "<big@example.org>", fd, error);
        close(fd);
        const long grown = PeakKiB() - before;
        std::cout << "[ measure  ] writing a " << kMiB << " MiB attachment: peak RSS +" << grown
                  << " KiB" << std::endl;
        return !ok ? 2 : grown > 32 * 1024 ? 1 : 0;
    });
    ASSERT_EQ(wrote, 0);
    const int read = pylo::testing_support::RunInChild([&] {
        const long before = PeakKiB();
        const auto start = std::chrono::steady_clock::now();
        EMessage mail;
        pylo::Chaine error;
        PrivateDirectory directory;
        if (!directory.Create(error) ||
            !MimeReader::ReadMessage(mailPath, mail, nullptr, true, error) ||
            mail.Attachments().Size() != 1 ||
            !MimeReader::ExtractAttachments(mailPath, mail, directory, true, error)) {
            return 2;
        }
        const long grown = PeakKiB() - before;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "[ measure  ] reading and extracting it: peak RSS +" << grown << " KiB, "
                  << seconds << " s" << std::endl;
        const bool same = ReadBytes(Str(mail.Attachments()[0].PathName())) == ReadBytes(big);
        mail.DropFiles();
        return !same ? 3 : grown > 32 * 1024 ? 1 : 0;
    });
    EXPECT_EQ(read, 0);
}

TEST(MimeHeaderTest, EncodedWordsOfATypicalReceivedHeader) {
    const std::string header =
        "Return-Path: <ana@example.org>\r\n"
        "Received: from mail.example.org (mail.example.org [192.0.2.1])\r\n"
        "\tby mx.example.net with ESMTPS id 4abc for <bob@example.net>;\r\n"
        "\tTue, 02 Jan 2024 10:00:00 +0100\r\n"
        "From: =?utf-8?Q?Ana_L=C3=ADma?= <ana@example.org>\r\n"
        "To: Bob <bob@example.net>, carol@example.net\r\n"
        "Subject: =?utf-8?B?UmU6IENvbXB0ZSByZW5kdSBkZSBsYSByw6l1bmlvbg==?=\r\n"
        "Date: Tue, 02 Jan 2024 10:00:00 +0100\r\n"
        "Message-ID: <20240102090000.12345@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n";
    EMessage mail;
    MimeReader::ReadHeader(header, mail);
    EXPECT_EQ(Str(mail.Subject()), "Re: Compte rendu de la r\xE9union");
    EXPECT_EQ(mail.Originator(), ERecipient("Ana L\xEDma", "ana@example.org"));
}

TEST(MimeThreadsTest, ReadersOnSeveralThreadsAgree) {
    const std::string path = kFixtures + "/broken-base64.eml";
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                EMessage mail;
                pylo::Chaine error;
                if (!MimeReader::ReadMessage(path, mail, nullptr, true, error) ||
                    Str(mail.Subject()) != "broken base64" || mail.Attachments().Size() != 1) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                MimeReader::ReadHeader("Subject: =?iso-8859-1?Q?t=E9?=\r\n", mail);
                if (Str(mail.Subject()) != "t\xE9") ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace EMapi
