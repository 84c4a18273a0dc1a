// The walk's quick header reader against the full GMime reading: wherever it
// takes a header, every field must come out as GMime gives it; where it
// declines, ReadHeader still gives GMime's result.
#include "platform/tesmo/mime/read/PlainHeaderReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tesmo/mime/read/MimeReader.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"

namespace {

using EMapi::EMessage;
using EMapi::MimeReader;
using EMapi::PlainHeaderReader;

std::string Str(const pylo::Chaine& text) {
    return std::string(text.Text(), text.Length());
}

void ExpectSameFields(const EMessage& quick, const EMessage& full) {
    EXPECT_EQ(Str(quick.Subject()), Str(full.Subject()));
    EXPECT_EQ(Str(quick.Originator().Name()), Str(full.Originator().Name()));
    EXPECT_EQ(Str(quick.Originator().Address()), Str(full.Originator().Address()));
    EXPECT_EQ(Str(quick.MessageId()), Str(full.MessageId()));
    EXPECT_EQ(quick.Date().Ticks(), full.Date().Ticks());
}

struct HeaderCase {
    const char* name;
    std::string header;
    bool plain;  // the quick reader takes it
};

TEST(PlainHeaderReader, TakesPlainHeadersAndReadsThemAsGMimeDoes) {
    const std::vector<HeaderCase> cases = {
        {"typical",
         "From: Jean Dupont <jean@site.example>\r\nTo: b@c.example\r\n"
         "Subject: ORXMsg : order 42\r\nDate: Wed, 23 Dec 2026 10:00:00 +0100\r\n"
         "Message-ID: <abc.1@site.example>\r\n",
         true},
        {"lf only", "Subject: hello\nFrom: a@b.example\nDate: 1 Jan 2025 00:00 -0930\n", true},
        {"folded subject", "Subject: a long\r\n subject line\r\nFrom: a@b.example\r\n", true},
        {"folded with tab", "Subject: a\r\n\tb\r\n", false},
        {"comment after zone", "Date: Mon, 02 Feb 2026 23:59:59 +0000 (UTC)\r\n", true},
        {"gmt", "Date: 2 Feb 2026 12:00:00 GMT\r\n", true},
        {"no fields", "X-Other: 1\r\n", true},
        {"empty subject", "Subject:\r\nFrom: <a@b.example>\r\n", true},
        {"bare address", "From:   a.b+c@x-y.example  \r\n", true},
        {"name of one word", "From: Jean <j@x.example>\r\n", true},
        {"upper-case names", "SUBJECT: x\r\nFROM: a@b.example\r\nMESSAGE-ID: <q@w>\r\n", true},
        {"blank at the end", "Subject: trailing  \r\n", true},
        {"stops at the body", "Subject: one\r\n\r\nSubject: two\r\n", true},
        {"8-bit in another field", "X-Note: caf\xC3\xA9\r\nSubject: plain\r\n", true},
        {"message-id folded", "Message-ID:\r\n <long@id.example>\r\n", true},
        {"leap day", "Date: Thu, 29 Feb 2024 08:30:00 +0200\r\n", true},
        // Left to GMime.
        {"encoded subject", "Subject: =?utf-8?q?caf=C3=A9?=\r\n", false},
        {"8-bit subject", "Subject: caf\xE9\r\n", false},
        {"quoted name", "From: \"Dupont, Jean\" <jean@x.example>\r\n", false},
        {"encoded name", "From: =?utf-8?q?J=C3=A9r=C3=B4me?= <j@x.example>\r\n", false},
        {"comment in from", "From: j@x.example (Jean)\r\n", false},
        {"two addresses", "From: a@x.example, b@x.example\r\n", false},
        {"group", "From: team: a@x.example;\r\n", false},
        {"two subjects", "Subject: a\r\nSubject: b\r\n", false},
        {"two spaces in subject", "Subject: a  b\r\n", false},
        {"bad day", "Date: Tue, 31 Apr 2026 10:00:00 +0000\r\n", false},
        {"named zone", "Date: Tue, 1 Apr 2026 10:00:00 EST\r\n", false},
        {"two-digit year", "Date: Tue, 1 Apr 26 10:00:00 +0000\r\n", false},
        {"no zone", "Date: Tue, 1 Apr 2026 10:00:00\r\n", false},
        {"continuation first", " Subject: x\r\n", false},
        {"line without colon", "Subject: x\r\nnot a field\r\n", false},
        {"control byte", "Subject: a\x01z\r\n", false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        EMessage quick, full, combined;
        EXPECT_EQ(PlainHeaderReader::Read(c.header, quick), c.plain);
        MimeReader::ReadHeaderFully(c.header, full);
        MimeReader::ReadHeader(c.header, combined);
        if (c.plain) ExpectSameFields(quick, full);
        ExpectSameFields(combined, full);
    }
}

// Headers on which the walk's reading and the full read of the mail were
// found to disagree, by the header_differential fuzz program. The walk reads
// the header alone (the bytes before the empty line), the full read the
// whole file: every field must come out the same, and where the plain
// reader takes the header it must give the same too.
struct OddHeader {
    const char* name;
    std::string header;
    std::string rest;  // of the mail file, after the header
};

TEST(PlainHeaderReader, TheWalkReadsOddHeadersAsTheFullReadDoes) {
    using namespace std::string_literals;
    const std::string body = "\r\nbody\r\n";
    const std::vector<OddHeader> cases = {
        // GMime takes a mail whose first field name holds a NUL or a control
        // byte for a mail without header: the Subject after it is body text.
        {"nul in a field name", "X-Bad\0Name: 1\r\nSubject: ORXMsg : order\r\n"s, body},
        {"control byte in a field name", "X\x01Y: 1\r\nSubject: ORXMsg : order\r\n", body},
        {"0xff in a field name", "X-\xFF\xFF: 1\r\nSubject: ORXMsg : order\r\n", body},
        {"blank before the colon", "Subject : ORXMsg : order\r\n", body},
        // GMime decodes an internationalised domain.
        {"idn domain", "From: Jean <jean@xn--caf-dma.example>\r\n", body},
        {"idn domain in capitals", "From: jean@site.XN--CAF-DMA.example\r\n", body},
        // An offset of 24 hours or more is no zone to GLib: UTC.
        {"zone +4000", "Date: Mon, 1 Jan 2024 10:00:00 +4000\r\n", body},
        {"zone -2400", "Date: Mon, 1 Jan 2024 10:00:00 -2400\r\n", body},
        {"zone +2359", "Date: Mon, 1 Jan 2024 10:00:00 +2359\r\n", body},
        // A comment right after the zone makes it no zone to GMime: UTC.
        {"comment right after the zone", "Date: 5 Jan 2025 00:00 -0930(note)\r\n", body},
        {"comment after a blank", "Date: 5 Jan 2025 00:00 -0930 (note)\r\n", body},
        // GMime keeps a fold inside a display name in the name.
        {"display name folded", "From: Jean\r\n Dupont <j@x.example>\r\n", body},
        {"display name folded, lf", "From: Jean\n Dupont\n <j@x.example>\n", "\nbody\n"},
        {"folded before the address", "From: Jean Dupont\r\n <j@x.example>\r\n", body},
        // A mail that is all header, whose last line is cut short and is no
        // field: GMime reads the whole file as no header, and so the header.
        {"all header, last line cut short", "Subject: ORXMsg : order\r\nM", ""},
        {"all header", "Subject: ORXMsg : order\r\nFrom: a@b.example", ""},
    };
    EMapi::testing_mime::ScratchDirectory scratch;
    const std::string path = scratch.File("mail.eml");
    for (const OddHeader& c : cases) {
        SCOPED_TRACE(c.name);
        EMapi::testing_mime::WriteBytes(path, c.header + c.rest);
        const EMapi::testing_mime::ReadResult full = EMapi::testing_mime::ReadMailFile(path);
        ASSERT_TRUE(full.ok);
        EMessage quick, walk;
        if (PlainHeaderReader::Read(c.header, quick)) ExpectSameFields(quick, full.mail);
        MimeReader::ReadHeader(c.header, walk);
        ExpectSameFields(walk, full.mail);
    }
}

// Random headers made of the pieces a plain header may have, and some that
// it may not: wherever the quick reader takes one, GMime agrees field by
// field.
class PlainHeaderRandom : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(PlainHeaderRandom, AgreesWithGMimeOnEveryHeaderItTakes) {
    pylo::testing_support::Random random(GetParam());
    const char* words[] = {"ORXMsg", ":",      "order", "Re:",       "a.b", "x=y",
                           "100%",   "(note)", "",      "tab\there", "=?",  "caf\xE9",
                           "\"q\"",  "<x>",    "@",     "end."};
    const char* names[] = {"Jean", "Jean Dupont", "J.",     "O'Neil", "a_b", "x y z",
                           "",     "\"Q\"",       "Dupont,"};
    const char* addresses[] = {
        "a@b.example", "jean.dupont@site.example", "x+y@h-1.example", "a..b@c", "@c", "a@", "a b@c",
        "a@b.example>"};
    const char* days[] = {"", "Mon, ", "Sun, ", "Xyz, ", "Wed,"};
    const char* months[] = {"Jan", "Feb", "Jun", "Dec", "jan", "Foo"};
    const char* zones[] = {"+0000", "-0500", "+1345",       "GMT",         "UT",
                           "+2460", "EST",   "+0000 (UTC)", "+0100 (a(b))"};
    for (int n = 0; n < 400; ++n) {
        std::string header;
        const char* eol = random.OneIn(3) ? "\n" : "\r\n";
        if (random.OneIn(4)) header += std::string("X-First: ") + words[random.Below(16)] + eol;
        if (!random.OneIn(5)) {
            header += "Subject:";
            const std::uint32_t count = random.Below(5);
            for (std::uint32_t i = 0; i < count; ++i) {
                header += random.OneIn(8) ? std::string(eol) + " " : std::string(" ");
                header += words[random.Below(16)];
            }
            header += eol;
        }
        if (!random.OneIn(5)) {
            const std::string name = names[random.Below(9)];
            const std::string address = addresses[random.Below(8)];
            header += "From: ";
            header += name.empty() ? (random.OneIn(2) ? address : "<" + address + ">")
                                   : name + " <" + address + ">";
            header += eol;
        }
        if (!random.OneIn(5)) {
            header += std::string("Date: ") + days[random.Below(5)] +
                      std::to_string(1 + random.Below(31)) + " " + months[random.Below(6)] + " " +
                      std::to_string(1999 + random.Below(40)) + " " +
                      std::to_string(10 + random.Below(14)) + ":" +
                      std::to_string(10 + random.Below(50)) +
                      (random.OneIn(3) ? "" : ":" + std::to_string(10 + random.Below(50))) + " " +
                      zones[random.Below(9)] + eol;
        }
        if (!random.OneIn(5)) {
            header += std::string("Message-ID: ") +
                      (random.OneIn(4) ? std::string(eol) + "\t" : "") + "<" +
                      std::to_string(random.Below(100000)) + "@site.example>" + eol;
        }
        SCOPED_TRACE(header);
        EMessage quick, full;
        if (PlainHeaderReader::Read(header, quick)) {
            MimeReader::ReadHeaderFully(header, full);
            ExpectSameFields(quick, full);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlainHeaderRandom,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
