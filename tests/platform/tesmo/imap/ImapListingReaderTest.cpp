// The listing reader on answers written out by hand: what it takes from
// each FETCH, what it steps over, and the answers it must refuse, read whole
// and a byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tesmo/imap/ImapListingReader.h"

namespace EMapi {
namespace {

struct Result {
    bool ok = false;
    std::vector<ImapListingReader::Entry> entries;
    std::uint32_t exists = 0;
    std::string why;
};

// Reads answer with reads of at most chunk bytes.
Result ReadAnswer(const std::string& answer, std::size_t chunk, std::uint32_t exists = 5) {
    std::size_t at = 0;
    ImapListingReader reader([&](char* buffer, std::size_t size) -> ssize_t {
        const std::size_t take = std::min({size, chunk, answer.size() - at});
        std::memcpy(buffer, answer.data() + at, take);
        at += take;
        return static_cast<ssize_t>(take);
    });
    Result result;
    result.exists = exists;
    result.ok = reader.Read("pylo1", result.entries, result.exists, result.why);
    return result;
}

std::string Literal(const std::string& text) {
    return "{" + std::to_string(text.size()) + "}\r\n" + text;
}

const std::string kHeaderA = "Subject: PYLO one\r\nMessage-ID: <a@x>\r\n\r\n";
const std::string kHeaderB = "Subject: other\r\n\r\n";
const std::string kSection = "BODY[HEADER.FIELDS (SUBJECT FROM DATE MESSAGE-ID)]";

struct Expected {
    std::uint32_t uid;
    bool seen;
    bool hasHeader;
    std::string header;
};

struct GoodCase {
    const char* name;
    std::string answer;
    std::vector<Expected> entries;
    std::uint32_t exists;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.name; }

class GoodAnswers : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodAnswers, GiveEachMailsUidFlagAndHeaderWhateverTheReadSizes) {
    const GoodCase& c = GetParam();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 16}}) {
        const Result result = ReadAnswer(c.answer, chunk);
        ASSERT_TRUE(result.ok) << result.why << " (reads of " << chunk << ")";
        EXPECT_EQ(result.exists, c.exists);
        ASSERT_EQ(result.entries.size(), c.entries.size()) << "reads of " << chunk;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(result.entries[i].uid, c.entries[i].uid);
            EXPECT_EQ(result.entries[i].seen, c.entries[i].seen);
            EXPECT_EQ(result.entries[i].hasHeader, c.entries[i].hasHeader);
            EXPECT_EQ(result.entries[i].header, c.entries[i].header);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GoodAnswers,
    ::testing::Values(
        GoodCase{"plain",
                 "* 1 FETCH (UID 7 FLAGS (\\Seen) " + kSection + " " + Literal(kHeaderA) +
                     ")\r\n* 2 FETCH (UID 9 FLAGS () " + kSection + " " + Literal(kHeaderB) +
                     ")\r\npylo1 OK Fetch completed.\r\n",
                 {{7, true, true, kHeaderA}, {9, false, true, kHeaderB}},
                 5},
        GoodCase{"items_in_any_order_and_unknown_ones",
                 "* 1 FETCH (MODSEQ (12) " + kSection + " " + Literal(kHeaderA) +
                     " INTERNALDATE \"23-Dec-2026 10:00:00 +0000\" X-EXTRA (a (b \"c\") " +
                     Literal("xy") + ") FLAGS (\\Flagged \\SEEN) UID 7 RFC822.SIZE 120)\r\n" +
                     "pylo1 OK done\r\n",
                 {{7, true, true, kHeaderA}},
                 5},
        GoodCase{"quoted_nil_and_origin",
                 "* 1 FETCH (UID 7 FLAGS () " + kSection + " \"Subject: q \\\"x\\\"\")\r\n" +
                     "* 2 FETCH (UID 8 FLAGS () " + kSection + " NIL)\r\n" +
                     "* 3 FETCH (UID 9 FLAGS () BODY[HEADER]<0> " + Literal(kHeaderB) +
                     ")\r\npylo1 OK done\r\n",
                 {{7, false, true, "Subject: q \"x\""}, {8, false, true, ""}, {9, false, true,
                                                                              kHeaderB}},
                 5},
        GoodCase{"unsolicited_answers_on_the_way",
                 "* 7 EXISTS\r\n* 3 RECENT\r\n* OK [ALERT] note " + Literal("hello") +
                     " end\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 1 FETCH (UID 7 FLAGS () " +
                     kSection + " " + Literal(kHeaderA) + ")\r\n* 4 EXPUNGE\r\n" +
                     "pylo1 OK done\r\n",
                 {{7, false, true, kHeaderA}},
                 6},
        GoodCase{"a_uid_twice_keeps_its_first_header",
                 "* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n* 1 FETCH (UID 7 FLAGS () " + kSection +
                     " " + Literal(kHeaderA) + ")\r\n* 1 FETCH (UID 7 " + kSection + " " +
                     Literal(kHeaderB) + ")\r\npylo1 OK done\r\n",
                 {{7, true, true, kHeaderA}},
                 5},
        GoodCase{"empty", "pylo1 OK nothing\r\n", {}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    std::string answer;
    const char* why;  // a part of the reason given
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadAnswers : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadAnswers, AreRefusedWithAReasonAndNoEntry) {
    const BadCase& c = GetParam();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1 << 16}}) {
        const Result result = ReadAnswer(c.answer, chunk);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.entries.empty());
        EXPECT_NE(result.why.find(c.why), std::string::npos) << result.why;
        // The reason becomes an error text: the server's bytes in it are fit
        // for showing.
        for (const char byte : result.why) {
            EXPECT_TRUE(static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7F) << result.why;
        }
    }
}

const std::string kOne = "* 1 FETCH (UID 7 FLAGS () " + kSection + " " + Literal(kHeaderA) + ")\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, BadAnswers,
    ::testing::Values(
        BadCase{"refused", kOne + "pylo1 NO [SERVERBUG] broken\r\n", "refused: NO [SERVERBUG]"},
        BadCase{"bad", "pylo1 BAD syntax\r\n", "refused: BAD"},
        BadCase{"another_tag", kOne + "pylo9 OK done\r\n", "another tag"},
        BadCase{"ends_in_a_literal", "* 1 FETCH (UID 7 " + kSection + " {100}\r\nSubject:",
                "ended"},
        BadCase{"ends_before_the_tag", kOne, "ended"},
        BadCase{"literal_too_large",
                "* 1 FETCH (UID 7 " + kSection + " {" +
                    std::to_string(ImapListingReader::kMaxLiteral + 1) + "}\r\n",
                "too large"},
        BadCase{"line_too_long",
                "* 1 FETCH (UID 7 X \"" + std::string(ImapListingReader::kMaxLine, 'a') +
                    "\")\r\npylo1 OK\r\n",
                "too long"},
        BadCase{"uid_zero", "* 1 FETCH (UID 0)\r\npylo1 OK\r\n", "UID of 0"},
        BadCase{"uid_too_large", "* 1 FETCH (UID 4294967296)\r\npylo1 OK\r\n", "too large"},
        BadCase{"nested_too_deep",
                "* 1 FETCH (UID 7 X " + std::string(40, '(') + std::string(40, ')') +
                    ")\r\npylo1 OK\r\n",
                "too deeply"},
        BadCase{"section_not_closed", "* 1 FETCH (UID 7 BODY[HEADER\r\n)\r\npylo1 OK\r\n",
                "not closed"},
        BadCase{"garbage_after_star", "* 1 FETCH UID 7\r\npylo1 OK\r\n", "unexpected"},
        BadCase{"control_byte", std::string("* 1 FETCH \0UID 7)\r\npylo1 OK\r\n", 29),
                "unexpected byte 0x00"},
        BadCase{"refused_with_control_bytes", "pylo1 NO [X] \x1b[31mred\x07\r\n",
                "refused: NO [X]  [31mred"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace EMapi
