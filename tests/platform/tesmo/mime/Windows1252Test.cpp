// The charset conversions of the MIME layer: Windows-1252 against UTF-8 and
// the charsets mails declare, and the quoted-printable form of a body.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/Windows1252.h"
#include "platform/tesmo/mime/write/QuotedPrintable.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"

namespace EMapi {
namespace {

using namespace testing_mime;

TEST(Windows1252Test, EveryByteSurvivesUtf8AndBack) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string utf8 = Windows1252::ToUtf8(all);
    EXPECT_EQ(Str(Windows1252::FromUtf8(utf8)), all);
    EXPECT_EQ(Windows1252::ToUtf8(std::string("\x80\x9C\xE9")), "\xE2\x82\xAC\xC5\x93\xC3\xA9");
    EXPECT_EQ(Windows1252::ToUtf8(std::string("\x81")), "\xC2\x81");
}

struct Conversion {
    const char* name;
    std::string bytes;
    const char* charset;  // null: FromUtf8
    std::string expected;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const Conversion& c, std::ostream* out) { *out << c.name; }

class ConversionTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConversionTest, GivesWindows1252) {
    const Conversion& c = GetParam();
    const pylo::Chaine result = c.charset == nullptr ? Windows1252::FromUtf8(c.bytes)
                                                     : Windows1252::FromCharset(c.bytes, c.charset);
    EXPECT_EQ(Str(result), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionTest,
    ::testing::Values(Conversion{"Euro", "\xE2\x82\xAC", nullptr, "\x80"},
                      Conversion{"MissingCharacter", "a\xCE\xA9z", nullptr, "a?z"},
                      Conversion{"FourByteCharacter", "\xF0\x9F\x98\x80!", nullptr, "?!"},
                      Conversion{"TruncatedSequence", "ab\xC3", nullptr, "ab?"},
                      Conversion{"Overlong", "\xC0\xAF", nullptr, "??"},
                      Conversion{"Surrogate", "\xED\xA0\x80", nullptr, "???"},
                      Conversion{"Nul", std::string("a\0b", 3), nullptr, "a?b"},
                      Conversion{"NoCharset", "caf\xE9", "", "caf\xE9"},
                      Conversion{"UnknownCharset", "caf\xE9", "x-no-such-charset", "caf\xE9"},
                      Conversion{"AsciiWith8Bit", "caf\xE9", "US-ASCII", "caf\xE9"},
                      Conversion{"DeclaredWindows1252", "\x80\x9C", "Windows-1252", "\x80\x9C"},
                      Conversion{"Latin1", "caf\xE9", "ISO-8859-1", "caf\xE9"},
                      Conversion{"Latin1Alias", "caf\xE9", "latin1", "caf\xE9"},
                      Conversion{"Latin9Euro", "\xA4", "iso-8859-15", "\x80"},
                      Conversion{"Utf8Declared", "caf\xC3\xA9 \xFF", "utf-8", "caf\xE9 ?"},
                      Conversion{"Cyrillic", "\xF0\xD2\xC9", "koi8-r", "???"},
                      Conversion{"Utf16", std::string("A\0\xE9\0", 4), "utf-16le", "A\xE9"},
                      Conversion{"NulInCharset", std::string("a\0", 2), "iso-8859-1", "a?"},
                      Conversion{"InvalidInCharset", "a\xA1z", "iso-8859-6", "a?z"}),
    [](const ::testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

struct QpCase {
    const char* name;
    std::string text;
    std::string encoded;
};

void PrintTo(const QpCase& c, std::ostream* out) { *out << c.name; }

class QuotedPrintableTest : public ::testing::TestWithParam<QpCase> {};

TEST_P(QuotedPrintableTest, Encodes) {
    EXPECT_EQ(QuotedPrintable::Encode(GetParam().text), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintableTest,
    ::testing::Values(QpCase{"Empty", "", ""}, QpCase{"Plain", "abc\r\n", "abc\n"},
                      QpCase{"NoFinalLineEnd", "abc", "abc=\n"},
                      QpCase{"LoneEnds", "a\nb\rc\r\n", "a=0Ab=0Dc\n"},
                      QpCase{"EightBitAndEquals", "\xE9=\r\n", "=E9=3D\n"},
                      QpCase{"TrailingBlanks", "a \r\nb\t\r\n", "a=20\nb=09\n"},
                      QpCase{"LineStarts", "From x\r\n.\r\nFrom\r\n", "=46rom x\n=2E\nFrom\n"},
                      QpCase{"SoftBreak", std::string(80, 'a') + "\r\n",
                             std::string(75, 'a') + "=\n" + std::string(5, 'a') + "\n"}),
    [](const ::testing::TestParamInfo<QpCase>& info) { return std::string(info.param.name); });

std::string GMimeDecode(const std::string& encoded) {
    GMimeLibrary::Init();
    std::string out(encoded.size() + 16, '\0');
    int state = 0;
    guint32 save = 0;
    const std::size_t n = g_mime_encoding_quoted_decode_step(
        reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(),
        reinterpret_cast<unsigned char*>(out.data()), &state, &save);
    out.resize(n);
    return out;
}

class QuotedPrintableRandomTest : public ::testing::TestWithParam<std::uint64_t> {};

// Random texts of the troublesome pieces decode back to themselves (through
// GMime's decoder, with the CR LF line ends the mail gets), in lines of at
// most 76 characters.
TEST_P(QuotedPrintableRandomTest, DecodesToTheSameBytes) {
    pylo::testing_support::Random random(GetParam());
    const char* pieces[] = {"a", " ",     "\t", "\r",   "\n",   "\r\n",
                            ".", "From ", "=",  "\xE9", "word", "F"};
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const std::uint32_t count = random.Below(120);
        for (std::uint32_t i = 0; i < count; ++i) text += random.Pick(pieces);
        std::string encoded = QuotedPrintable::Encode(text);
        std::size_t start = 0;
        std::string crlf;
        for (std::size_t i = 0; i <= encoded.size(); ++i) {
            if (i == encoded.size() || encoded[i] == '\n') {
                ASSERT_LE(i - start, 76u) << encoded;
                const std::string line = encoded.substr(start, i - start);
                ASSERT_NE(line.compare(0, 5, "From "), 0);
                ASSERT_NE(line, ".");
                if (!line.empty()) {
                    ASSERT_NE(line.back(), ' ');
                }
                crlf += line;
                if (i < encoded.size()) crlf += "\r\n";
                start = i + 1;
            }
        }
        ASSERT_EQ(encoded.find('\r'), std::string::npos);
        // A writer ends the last line of a part: decoding must not see it.
        if (!crlf.empty() && crlf.compare(crlf.size() - 2, 2, "\r\n") != 0) crlf += "\r\n";
        ASSERT_EQ(GMimeDecode(crlf), text) << encoded;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, QuotedPrintableRandomTest,
                         ::testing::ValuesIn(pylo::testing_support::TestSeeds()),
                         pylo::testing_support::SeedName);

}  // namespace
}  // namespace EMapi
