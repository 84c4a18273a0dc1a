// MimeScan: the parts it counts, never fewer than GMime builds, and the
// address fields it cuts before GMime reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/read/MimeScan.h"

namespace EMapi {
namespace {

constexpr std::size_t kMost = MimeScan::kMaxParts;

std::string Header(const std::string& contentType) {
    return "From: ana@example.org\r\nSubject: s\r\nContent-Type: " + contentType + "\r\n\r\n";
}

// count lines of line, each followed by CR LF.
std::string Lines(const std::string& line, std::size_t count) {
    std::string lines;
    for (std::size_t i = 0; i < count; ++i) lines += line + "\r\n";
    return lines;
}

// A multipart of boundary b holding count empty text parts.
std::string Parts(std::size_t count, const std::string& opening = "--b") {
    return Header("multipart/mixed; boundary=\"b\"") +
           Lines(opening + "\r\nContent-Type: text/plain\r\n\r\nx", count) + "--b--\r\n";
}

// depth messages, each enclosed in the one before.
std::string Enclosed(std::size_t depth) {
    std::string mail;
    for (std::size_t i = 0; i < depth; ++i) mail += Header("message/rfc822");
    return mail + Header("text/plain") + "deepest\r\n";
}

// The parts GMime builds for the tree under object, object included; an
// enclosed message and the part that holds it count as one.
std::size_t Objects(GMimeObject* object) {
    if (object == nullptr) return 0;
    std::size_t count = 1;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            count += Objects(g_mime_multipart_get_part(multipart, i));
        }
    } else if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) count += Objects(g_mime_message_get_mime_part(inner));
    }
    return count;
}

std::size_t GMimeObjects(const std::string& mail) {
    GMimeLibrary::Init();
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(mail.data(), mail.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GRef<GMimeMessage> message(
        g_mime_parser_construct_message(parser.get(), GMimeLibrary::ParserOptions()));
    return message == nullptr ? 0 : Objects(g_mime_message_get_mime_part(message.get()));
}

// The scan of mail from its bytes, checked against the scan of its reads, a
// few bytes at a time so that lines and line ends straddle them: both come
// to the same parts and cuts.
MimeScan Scanned(const std::string& mail) {
    MimeScan bytes;
    bytes.Scan(std::string_view(mail));
    MimeScan reads;
    std::size_t done = 0;
    EXPECT_TRUE(reads.Scan([&](char* buffer, std::size_t size) {
        const std::size_t n = std::min({size, mail.size() - done, std::size_t{7}});
        std::memcpy(buffer, mail.data() + done, n);
        done += n;
        return static_cast<ssize_t>(n);
    }));
    EXPECT_EQ(reads.TooManyParts(), bytes.TooManyParts());
    EXPECT_EQ(reads.Parts(), bytes.Parts());
    EXPECT_EQ(reads.Cuts().size(), bytes.Cuts().size());
    for (std::size_t i = 0; i < std::min(reads.Cuts().size(), bytes.Cuts().size()); ++i) {
        const MimeScan::Cut& read = reads.Cuts()[i];
        const MimeScan::Cut& byte = bytes.Cuts()[i];
        EXPECT_EQ(read.begin, byte.begin) << "cut " << i;
        EXPECT_EQ(read.end, byte.end) << "cut " << i;
        EXPECT_EQ(read.field, byte.field) << "cut " << i;
        EXPECT_EQ(read.ofTheMail, byte.ofTheMail) << "cut " << i;
    }
    return bytes;
}

struct PartsCase {
    const char* name;
    std::string mail;
    bool tooMany;
};

void PrintTo(const PartsCase& c, std::ostream* out) {
    *out << c.name;
}

class MimeScanPartsTest : public ::testing::TestWithParam<PartsCase> {};

// The scan counts every part GMime builds (the mail's own top part aside),
// and stops past the most.
TEST_P(MimeScanPartsTest, CountsNoFewerPartsThanGMimeBuilds) {
    const PartsCase& c = GetParam();
    const MimeScan scan = Scanned(c.mail);
    EXPECT_EQ(scan.TooManyParts(), c.tooMany);
    if (!c.tooMany) {
        EXPECT_LE(GMimeObjects(c.mail), scan.Parts() + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MimeScanPartsTest,
    ::testing::Values(
        PartsCase{"AsManyAsMayBe", Parts(kMost), false},
        PartsCase{"OneTooMany", Parts(kMost + 1), true},
        PartsCase{"BlanksAfterTheBoundary", Parts(kMost + 1, "--b \t"), true},
        // "--b--" ends the multipart; "--bx" is no boundary of b.
        PartsCase{"ClosingLinesOpenNothing",
                  Header("multipart/mixed; boundary=b") + "--b\r\n\r\nx\r\n" +
                      Lines("--b--", kMost + 1) + Lines("--bx", kMost + 1),
                  false},
        // Declared in the text of a part: GMime does not take it, the scan
        // counts it all the same.
        PartsCase{"ABoundaryDeclaredInAText",
                  Header("multipart/mixed; boundary=b") +
                      "--b\r\nContent-Type: text/plain\r\n\r\n"
                      "Content-Type: multipart/mixed; boundary=t\r\n" +
                      Lines("--t", kMost + 1) + "--b--\r\n",
                  true},
        PartsCase{"ABoundaryOfRfc2231Pieces",
                  Header("multipart/mixed; boundary*0=\"ab\"; boundary*1=\"cd\"") +
                      Lines("--abcd\r\n\r\nx", kMost + 1),
                  true},
        PartsCase{"NestedAsDeepAsMayBe",
                  [] {
                      std::string mail = Header("multipart/mixed; boundary=n0");
                      for (std::size_t i = 0; i + 1 < kMost; ++i) {
                          mail += "--n" + std::to_string(i) +
                                  "\r\nContent-Type: multipart/mixed; boundary=n" +
                                  std::to_string(i + 1) + "\r\n\r\n";
                      }
                      return mail + "--n" + std::to_string(kMost - 1) + "\r\n\r\nx\r\n";
                  }(),
                  false},
        PartsCase{"EnclosedMessagesCount", Enclosed(kMost + 1), true},
        PartsCase{"EnclosedAsDeepAsMayBe", Enclosed(kMost / 2), false},
        // GMime looks for no boundary in the mail's own header.
        PartsCase{"DashLinesOfTheMailsHeader",
                  "Content-Type: multipart/mixed; boundary=b\r\n" +
                      Lines("X-Note: x\r\n--b", kMost + 1) + "\r\n--b\r\n\r\nx\r\n--b--\r\n",
                  false},
        // Past what the scan keeps of boundaries, every "--" line counts.
        PartsCase{
            "ABoundaryTooLong",
            Header("multipart/mixed; boundary=" + std::string(MimeScan::kMaxBoundary + 1, 'l')) +
                Lines("--other", kMost + 1),
            true},
        PartsCase{"AContentTypeTooLong",
                  "Content-Type: multipart/mixed; x=\"" + std::string(MimeScan::kLineBytes, 'x') +
                      "\"; boundary=b\r\n\r\n" + Lines("--b\r\n\r\nx", kMost + 1),
                  true},
        // Whatever type it names at first sight: its end may hold a boundary.
        PartsCase{"AContentTypeTooLongOfAText",
                  "Content-Type: text/plain; x=\"" + std::string(MimeScan::kLineBytes, 'x') +
                      "\"\r\n\r\n" + Lines("--b\r\n\r\nx", kMost + 1),
                  true},
        // Types are named in any letter case.
        PartsCase{"AMultipartInCapitals",
                  Header("MultiPart/MIXED; boundary=\"b\"") +
                      Lines("--b\r\nContent-Type: TEXT/plain\r\n\r\nx", kMost + 1),
                  true},
        PartsCase{"EnclosedInCapitals",
                  [] {
                      std::string mail;
                      for (std::size_t i = 0; i <= kMost; ++i) mail += Header("Message/RFC822");
                      return mail + Header("text/plain") + "deepest\r\n";
                  }(),
                  true}),
    [](const ::testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Address fields

// Addresses from..to-1, ", " between them.
std::string Addresses(std::size_t from, std::size_t to, const std::string& name = "") {
    std::string list;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) list += ", ";
        const std::string address = "a" + std::to_string(i) + "@example.org";
        list += name.empty() ? address : "\"" + name + "\" <" + address + ">";
    }
    return list;
}

struct CutCase {
    const char* name;
    std::string mail;
    std::string kept;                 // the mail without its cuts
    std::vector<std::string> fields;  // cut, in order
    std::vector<bool> ofTheMail;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class MimeScanCutsTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(MimeScanCutsTest, KeepsTheFirstAddressesOfEachField) {
    const CutCase& c = GetParam();
    const MimeScan scan = Scanned(c.mail);
    EXPECT_FALSE(scan.TooManyParts());
    EXPECT_EQ(MimeScan::WithoutCuts(c.mail, scan.Cuts()), c.kept);
    std::vector<std::string> fields;
    std::vector<bool> ofTheMail;
    for (const MimeScan::Cut& cut : scan.Cuts()) {
        fields.push_back(cut.field);
        ofTheMail.push_back(cut.ofTheMail);
    }
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(ofTheMail, c.ofTheMail);
}

const std::string kRest = "Subject: s\r\n\r\nCc: " + Addresses(0, kMost + 5) + "\r\n";
const std::size_t kOver = MimeScan::kMaxAddressBytes + 10;

INSTANTIATE_TEST_SUITE_P(
    Cases, MimeScanCutsTest,
    ::testing::Values(
        CutCase{"AsManyAsMayBe",
                "Cc: " + Addresses(0, kMost) + "\r\n" + kRest,
                "Cc: " + Addresses(0, kMost) + "\r\n" + kRest,
                {},
                {}},
        // The text after the header is the mail's, whatever it looks like.
        CutCase{"TheRestOfTheFieldFromTheCommaOn",
                "To: x@example.org\r\nCc: " + Addresses(0, kMost + 5) + "\r\n" + kRest,
                "To: x@example.org\r\nCc: " + Addresses(0, kMost) + "\r\n" + kRest,
                {"Cc"},
                {true}},
        CutCase{"CommasOfQuotesCommentsAndAnglesSeparateNothing",
                "Cc: " + Addresses(0, kMost + 5, "Last, First (x, y)") + "\r\n" + kRest,
                "Cc: " + Addresses(0, kMost, "Last, First (x, y)") + "\r\n" + kRest,
                {"Cc"},
                {true}},
        CutCase{"FoldedLinesGoWithTheirField",
                "CC  : " + Addresses(0, kMost - 1) + ",\r\n " + Addresses(kMost - 1, kMost + 3) +
                    ",\r\n\t" + Addresses(kMost + 3, kMost + 9) + "\r\n" + kRest,
                "CC  : " + Addresses(0, kMost - 1) + ",\r\n " + Addresses(kMost - 1, kMost) +
                    "\r\n" + kRest,
                {"CC"},
                {true}},
        // The count goes on from one field of a name to the next.
        CutCase{
            "TwoFieldsOfOneName",
            "To: " + Addresses(0, 600) + "\r\nTo: " + Addresses(600, 1300) + "\r\nTo: z@x\r\n" +
                kRest,
            "To: " + Addresses(0, 600) + "\r\nTo: " + Addresses(600, 1000) + "\r\nTo:\r\n" + kRest,
            {"To", "To"},
            {true, true}},
        CutCase{"AtTheLastCommaWithinTheBytes",
                "Bcc: a@x, \"" + std::string(kOver, 'n') + "\" <b@x>\r\n" + kRest,
                "Bcc: a@x\r\n" + kRest,
                {"Bcc"},
                {true}},
        CutCase{"AtTheBytesWithoutAComma",
                "From: \"" + std::string(kOver, 'n') + "\" <b@x>\r\n" + kRest,
                "From: \"" + std::string(MimeScan::kMaxAddressBytes - 2, 'n') + "\r\n" + kRest,
                {"From"},
                {true}},
        // A part's header has counts of its own; other fields are not cut.
        CutCase{"InAPartsHeader",
                Header("multipart/mixed; boundary=b") +
                    "--b\r\nResent-To: " + Addresses(0, kMost + 1) +
                    "\r\nX-List: " + Addresses(0, kMost + 1) + "\r\n\r\nx\r\n--b--\r\n",
                Header("multipart/mixed; boundary=b") + "--b\r\nResent-To: " + Addresses(0, kMost) +
                    "\r\nX-List: " + Addresses(0, kMost + 1) + "\r\n\r\nx\r\n--b--\r\n",
                {"Resent-To"},
                {false}},
        CutCase{"ANameLongerThanALineIsRead",
                "X" + std::string(MimeScan::kLineBytes + 10, 'x') + ": a\r\n b\r\n" + kRest,
                "X" + std::string(MimeScan::kLineBytes - 1, 'x') + "\r\n" + kRest,
                {""},
                {true}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The headers after the mail's own share one bound: they cannot make GMime
// read more than it, and never change what the mail's own header reads.
TEST(MimeScanCutsTest, TheHeadersOfThePartsShareOneBound) {
    std::string mail = Header("multipart/mixed; boundary=b");
    for (int i = 0; i < 10; ++i) {
        mail +=
            "--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " + Addresses(0, 900) + "\r\n\r\nx\r\n";
    }
    mail += "--b--\r\n";
    const MimeScan scan = Scanned(mail);
    ASSERT_FALSE(scan.Cuts().empty());
    const std::string kept = MimeScan::WithoutCuts(mail, scan.Cuts());
    std::size_t addresses = 0;
    for (std::size_t at = kept.find("@example.org"); at != std::string::npos;
         at = kept.find("@example.org", at + 1)) {
        ++addresses;
    }
    EXPECT_EQ(addresses, MimeScan::kMaxMailAddresses + 1) << "and the mail's own From";
    for (const MimeScan::Cut& cut : scan.Cuts()) EXPECT_FALSE(cut.ofTheMail);
}

// Line ends as mails come with them: the bytes read in place cut the lines
// where the reads do, also at the end of the mail and at the longest line
// the scan reads.
TEST(MimeScanLinesTest, TheBytesAndTheirReadsAgree) {
    const std::string cc = "Cc: " + Addresses(0, kMost + 2);
    const std::size_t most = MimeScan::kLineBytes;
    // A line with no colon in what the scan reads of it cuts what follows.
    auto nameOf = [](std::size_t length) { return std::string(length, 'x') + "\r\n b\r\n"; };
    const struct {
        const char* name;
        std::string mail;
        std::size_t cuts;
    } cases[] = {
        {"CrLf", cc + "\r\nSubject: s\r\n\r\nx\r\n", 1},
        {"LfAlone", cc + "\nSubject: s\n\nx\n", 1},
        {"NoLineEndAtTheEnd", "Subject: s\r\n" + cc, 1},
        {"ACrAtTheEnd", "Subject: s\r\n" + cc + "\r", 1},
        {"ALoneCrInALine", cc + "\r\r\nSubject: s\r\n\r\n", 1},
        {"TheLongestLineAndItsCr", nameOf(most - 1) + "Subject: s\r\n\r\n", 0},
        {"ItsCrPastTheLongest", nameOf(most) + "Subject: s\r\n\r\n", 1},
        {"TheLongestLineWithLfAlone", std::string(most, 'x') + "\n b\n\n", 0},
        {"ALongLineAtTheEnd", std::string(most + 3, 'z'), 1},
        {"Empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Scanned(c.mail).Cuts().size(), c.cuts);
    }
}

}  // namespace
}  // namespace EMapi
