// MimeWriter, checked by reading its mails back with MimeReader and with an
// independent parser (Python's e-mail package): every byte of subject, body,
// names and attachments must come back, and the mail must be clean MIME
// with CR LF line ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/Windows1252.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "platform/tesmo/mime/write/MimeWriter.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/ChildProcess.h"

namespace EMapi {
namespace {

using namespace testing_mime;

const std::string kFixtures = PYLO_MIME_FIXTURES;
// A fixed path, so PATH plays no part. The Python tests skip themselves when nothing executable is
// there.
const char* const kPython = "/usr/bin/python3";

// The C++ standard fixes the output of std::mt19937 for a given seed, so two calls with the same
// size and seed give the same bytes. The tests rely on this: they make the expected content anew
// instead of keeping what WriteMail wrote.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

// One attachment of a case. The display name is Windows-1252 text; the content is either text as
// it stands or generated, never both.
struct FileSpec {
    std::string displayName;
    std::string text;
    // When not 0, the content is that many random bytes of the seed, made
    // only when a test asks: every process of this program registers the
    // table, and under a sanitizer making megabytes costs seconds.
    std::size_t randomBytes = 0;
    // Read only when randomBytes is not 0.
    unsigned seed = 0;

    // Generates the bytes anew at each call, so a caller that needs them more than once should
    // keep the result. With randomBytes 0 and an empty text the file is empty, as for "empty.bin".
    std::string Content() const { return randomBytes == 0 ? text : RandomBytes(randomBytes, seed); }
};

// Subject, body and display names are Windows-1252 bytes; the Python test converts them to UTF-8
// before it compares. The name becomes part of the gtest name, so it must be unique in the suite
// and hold only letters, digits or underscores.
struct RoundTripCase {
    const char* name;
    std::string subject;
    std::string body;
    std::vector<FileSpec> files;
};

// gtest shows a parameter by its name rather than by its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

// Two lower-case digits for each byte, so "\xE9" gives "e9". The Python report is compared with
// this text literally, so the case of the digits matters. The casts are needed where char is
// signed: a negative value would index outside kDigits.
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

// The inverse of Hex; a single digit left over at the end is ignored. std::stoi throws on a pair
// that does not start with a hex digit, such as the "<0>" that PythonReport::One gives for a
// missing key, and gtest reports that as a failure.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// text with each CR LF as LF
std::string Unix(std::string text) {
    // After the erase, at points to the LF, and the search goes on from there. So one CR at most
    // goes for each LF: "\r\r\n" becomes "\r\n", not "\n".
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
    return text;
}

// Passes the size along instead of having the text measured up to a NUL. The size must fit in 32
// bits.
pylo::Chaine C(const std::string& text) {
    return pylo::Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

// gtest builds a new fixture for each test, so each one writes its own mail into its own scratch
// directory. The members keep what was sent, for the comparison with what is read back.
class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
protected:
    // Writes the case's mail into scratch_/"mail"; the attachment files go
    // to scratch_ too.
    void WriteMail() {
        const RoundTripCase& c = GetParam();
        mail_.Subject() = C(c.subject);
        mail_.Body() = C(c.body);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // The source file has a plain numbered name, so display names with quotes, backslashes
            // or accents never have to work as a path here.
            const std::string path = scratch_.File("source-" + std::to_string(i));
            WriteBytes(path, c.files[i].Content());
            EAttachedFile file;
            file.SetFile(C(path), C(c.files[i].displayName));
            mail_.Attachments().Append(file);
        }
        // The recipients are the same in all cases and each has its own difficulty: a comma that
        // would split the address list unless quoted, an address without a name, quotes beside
        // 8-bit characters, and a Bcc that must not show in the mail.
        list_.To().Append(ERecipient("M\xFCller, Hans", "hans@example.org"));
        list_.To().Append(ERecipient("", "plain@example.org"));
        list_.Cc().Append(ERecipient("Zo\xEB \"Z\" \x80", "zoe@example.org"));
        list_.Bcc().Append(ERecipient("Hidden", "hidden@example.org"));
        const int fd = open(scratch_.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // A fatal failure leaves only WriteMail, not the test that called it. That is why the
        // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_GE(fd, 0);
        pylo::Chaine error;
        // EXPECT and not ASSERT, so that the descriptor is still closed after a failure.
        EXPECT_TRUE(MimeWriter::Write(mail_, list_, from_, "<round.trip@example.org>", fd, error))
            << error.Text();
        // The descriptor stays open and usable.
        EXPECT_EQ(write(fd, "", 0), 0);
        close(fd);
    }

    ScratchDirectory scratch_;
    EMessage mail_;
    EListRecipients list_;
    // The literal is split after \xE9 because a hex escape takes in all hex digits that follow it:
    // in "\xE9bastien" the letters "ba" would become part of the number.
    ERecipient from_{
        "S\xE9"
        "bastien \"Seb\" O'Neil",
        "seb@example.org"};
};

// Sends the case through writer and reader and compares the result with the case and with the
// fixture's own lists. Contents of attachments can be compared only after ExtractAttachments,
// which the test calls as a second step.
TEST_P(RoundTripTest, MimeReaderGetsEveryByteBack) {
    const RoundTripCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteMail());
    const std::time_t written = std::time(nullptr);
    ReadResult read = ReadMailFile(scratch_.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    EXPECT_EQ(Str(read.mail.Subject()), c.subject);
    // Compared in hex, so that a failure shows control and 8-bit characters readably.
    EXPECT_EQ(Hex(Str(read.mail.Body())), Hex(c.body));
    EXPECT_EQ(read.mail.Originator(), from_);
    EXPECT_EQ(Str(read.mail.MessageId()), "<round.trip@example.org>");
    // Turns ticks, ten million to the second, into seconds since 1970 by taking off the distance
    // between the two epochs. Ticks of 621355968000000000 give 62135596800 - 62135596800 = 0, the
    // start of std::time's count.
    const std::int64_t seconds = read.mail.Date().Ticks() / 10000000LL - 62135596800LL;
    // The clock was read after the mail was written, so the two may differ; a minute either way is
    // allowed.
    EXPECT_LE(std::llabs(seconds - static_cast<std::int64_t>(written)), 60);
    // Fatal, because the next lines index into the list.
    ASSERT_EQ(read.list.To().Size(), 2u);
    EXPECT_EQ(read.list.To()[0], list_.To()[0]);
    EXPECT_EQ(read.list.To()[1], list_.To()[1]);
    ASSERT_EQ(read.list.Cc().Size(), 1u);
    EXPECT_EQ(read.list.Cc()[0], list_.Cc()[0]);

    ASSERT_EQ(read.mail.Attachments().Size(), c.files.size());
    PrivateDirectory directory;
    pylo::Chaine error;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch_.File("mail"), read.mail, directory, true, error))
        << error.Text();
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        const EAttachedFile& file = read.mail.Attachments()[static_cast<std::uint32_t>(i)];
        EXPECT_EQ(Str(file.DisplayName()), c.files[i].displayName);
        const std::string content = c.files[i].Content();
        // A plain comparison inside EXPECT_TRUE, since EXPECT_EQ would print both contents on a
        // mismatch, and one case has five megabytes.
        EXPECT_TRUE(ReadBytes(Str(file.PathName())) == content) << "attachment " << i;
        EXPECT_EQ(file.Size(), content.size());
    }
    // Comes last, because the loop above still has to read the extracted files.
    EXPECT_TRUE(read.mail.DropFiles());
}

// Looks at the raw bytes with no parser between, so it also catches what a tolerant reader would
// let pass.
TEST_P(RoundTripTest, TheMailIsCleanMime) {
    const RoundTripCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteMail());
    const std::string bytes = ReadBytes(scratch_.File("mail"));
    const std::size_t headerEnd = bytes.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    // The + 2 keeps the CR LF of the last header line, so a search text that ends in "\r\n"
    // matches on that line too.
    const std::string header = bytes.substr(0, headerEnd + 2);
    // Every line ends in CR LF, none is longer than SMTP allows, no byte is
    // 8-bit, and nothing starts a line that a relay or mailbox would alter.
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        ASSERT_LT(b, 0x80) << "8-bit byte at " << i;
        if (b == '\r') {
            // When the CR is the last byte, bytes[i + 1] is the terminating NUL of std::string, so
            // the check fails without reading out of range.
            ASSERT_EQ(bytes[i + 1], '\n') << "lone CR at " << i;
        }
        if (b == '\n') {
            // Keeps bytes[i - 1] in range when the mail starts with an LF.
            ASSERT_GT(i, 0u);
            ASSERT_EQ(bytes[i - 1], '\r') << "lone LF at " << i;
            ASSERT_LE(i - lineStart, 1000u);
            lineStart = i + 1;
            // After the last LF, lineStart equals bytes.size(). compare accepts that position and
            // sees an empty rest; it throws only beyond it. Mailbox files mark a new mail with
            // "From " at a line start, and SMTP ends the mail at a line with a single dot.
            EXPECT_NE(bytes.compare(lineStart, 5, "From "), 0) << "at " << lineStart;
            EXPECT_NE(bytes.compare(lineStart, 3, ".\r\n"), 0) << "at " << lineStart;
        }
    }
    EXPECT_NE(header.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    // The whole mail is searched and not just the header, so the address may not turn up in a part
    // either.
    EXPECT_EQ(bytes.find("hidden@example.org"), std::string::npos);
    EXPECT_EQ(bytes.find("Bcc:"), std::string::npos);
    // The name in Cc has 8-bit characters in all cases, so its encoded word is expected whatever
    // the subject is.
    EXPECT_NE(header.find("Cc: =?windows-1252?Q?"), std::string::npos) << header;
    bool ascii = true;
    for (const char ch : c.subject) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    // A subject in plain ASCII has no fixed form here; that it comes back unchanged is for the
    // reading tests to check.
    if (!ascii) {
        EXPECT_NE(header.find("Subject: =?windows-1252?Q?"), std::string::npos) << header;
    }
    // Searched in the whole mail: with attachments the text is a part inside the multipart, and
    // its two lines stand after the main header.
    EXPECT_NE(bytes.find("Content-Type: text/plain; charset=windows-1252\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
    if (!c.files.empty()) {
        EXPECT_NE(header.find("Content-Type: multipart/mixed;"), std::string::npos);
        EXPECT_NE(bytes.find("Content-Transfer-Encoding: base64"), std::string::npos);
    }
}

// What Python's e-mail package reports on the mail file (check_mail.py):
// each key with its values in order; attachments go to outDirectory.
struct PythonReport {
    // A multimap keeps entries with equal keys in the order they were added. All therefore gives
    // the attachments in the order of the output, and names[i] can be compared with files[i].
    std::multimap<std::string, std::string> seen;
    // The whole output, kept for the failure messages.
    std::string output;

    // The one value of key, or "<n>" when it came n times.
    std::string One(const std::string& key) const {
        // Neither "<0>" nor "<2>" can be equal to a hex text or a number, so a missing or repeated
        // key makes the comparison fail and shows how often it came.
        return seen.count(key) == 1 ? seen.find(key)->second
                                    : "<" + std::to_string(seen.count(key)) + ">";
    }
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> values;
        for (auto [at, end] = seen.equal_range(key); at != end; ++at) values.push_back(at->second);
        return values;
    }
};

// Returns its result through report_r because gtest's ASSERT macros work only in functions that
// return void. Callers need ASSERT_NO_FATAL_FAILURE to stop when the script fails.
void RunPython(const std::string& mailFile, const std::string& outDirectory,
               PythonReport& report_r) {
    const pylo::testing_support::ChildResult run = pylo::testing_support::RunProgram(
        kPython, {kFixtures + "/check_mail.py", mailFile, outDirectory}, STDOUT_FILENO);
    report_r.output = run.output;
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string key;
    std::string value;
    // The key ends at the first blank and the rest of the line is its value, less one leading
    // blank. "subject 4361" gives "subject" and "4361"; a key alone gives an empty value, which is
    // how an empty subject or name is reported.
    while (lines >> key) {
        std::getline(lines, value);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        report_r.seen.emplace(key, value);
    }
}

// Compares with a parser that shares no code with MimeWriter or MimeReader, so an error that both
// of those make in the same way still shows.
TEST_P(RoundTripTest, PythonReadsTheSameMail) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    const RoundTripCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(WriteMail());
    const std::string out = scratch_.File("python");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    PythonReport python;
    ASSERT_NO_FATAL_FAILURE(RunPython(scratch_.File("mail"), out, python));
    const auto one = [&](const std::string& k) { return python.One(k); };
    const std::vector<std::string> names = python.All("attachment");
    EXPECT_EQ(one("defects"), "0") << python.output;
    // The report is in hex of UTF-8: "Caf\xE9" is expected as "436166c3a9".
    EXPECT_EQ(one("subject"), Hex(Windows1252::ToUtf8(C(c.subject))));
    // The expected name is a quoted string with a backslash before each inner quote.
    EXPECT_EQ(
        one("from"),
        Hex(Windows1252::ToUtf8(pylo::Chaine("\"S\xE9"
                                             "bastien \\\"Seb\\\" O'Neil\" <seb@example.org>"))));
    // The comma stays inside the quotes, so the list still has two addresses; the one without a
    // name stands bare.
    EXPECT_EQ(one("to"), Hex(Windows1252::ToUtf8(pylo::Chaine(
                             "\"M\xFCller, Hans\" <hans@example.org>, plain@example.org"))));
    EXPECT_EQ(
        one("cc"),
        Hex(Windows1252::ToUtf8(pylo::Chaine("\"Zo\xEB \\\"Z\\\" \x80\" <zoe@example.org>"))));
    EXPECT_EQ(python.seen.count("bcc"), 0u);
    EXPECT_EQ(one("charset"), "windows-1252");
    // Python's parser gives the lines of a multipart's parts with LF ends:
    // line ends are compared without their CR (MimeReader checks them).
    EXPECT_EQ(Unix(FromHex(one("body"))), Unix(c.body));
    ASSERT_EQ(names.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        EXPECT_EQ(names[i], Hex(Windows1252::ToUtf8(C(c.files[i].displayName))));
        // The script names each attachment file by its index, so display names have no effect on
        // the paths.
        EXPECT_TRUE(ReadBytes(out + "/" + std::to_string(i)) == c.files[i].Content())
            << "attachment " << i;
    }
}

// Each round adds 7 bytes, 280 in all. Quoted-printable needs three characters each for "=" and
// \xE9, which makes about 440, far beyond its limit of 76 for a line, so the writer has to break
// the line softly. The line also ends in a blank, which must survive in front of a CR LF.
std::string LongLine() {
    std::string line;
    for (int i = 0; i < 40; ++i) line += "word=\xE9 ";
    return line;
}

// LineEnds mixes CR LF, lone LF and lone CR with lines that start with "From " or are a single
// dot, which TheMailIsCleanMime looks for. LongSubject has runs longer than one encoded word can
// hold: 40 times \x80 takes 120 characters as "=80". The cases with files send a multipart, the
// others a single part. EndingInLoneLf has a file so that a boundary follows the lone LF.
// "Gr\xFC\xDF" is split before its "e", which would otherwise join the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"AccentsAndTextFile",
                      "Caf\xE9 \xFC \x80 \x9C",
                      "Gr\xFC\xDF"
                      "e\r\n",
                      {{"notes.txt", "a text\r\nfile\n"}}},
        RoundTripCase{"EmptySubject", "", "x", {}},
        RoundTripCase{"SinglePartEndingInCrLf", "s", "one\r\ntwo\r\n", {}},
        RoundTripCase{"EndingInLoneLf", "s", "one\n", {{"f", "x"}}},
        RoundTripCase{"AsciiSubject", "Plain ASCII =?not-a-word?= subject", "", {}},
        RoundTripCase{"LineEnds",
                      "line ends",
                      "crlf\r\nlone lf\nFrom the start\r\n.\r\n..\r\nlone cr\rend  \r\n\ttab\t"
                      "\r\n" +
                          LongLine() + "\r\n\r\n\r\ntrailing space ",
                      {}},
        RoundTripCase{
            "LongSubject",
            "R\xE9union " + std::string(150, 'x') + " \xE9t\xE9 " + std::string(40, '\x80'),
            "b",
            {}},
        RoundTripCase{"BinaryFiveMegabytes",
                      "binary",
                      "see attached",
                      {{"data.bin", "", 5 << 20, 7}, {"empty.bin", ""}}},
        RoundTripCase{"AccentedNames",
                      "names",
                      "body",
                      {{"r\xE9sum\xE9 \x80.pdf", "pdf"}, {"na\xEFve \x9C.txt", "txt"}}},
        RoundTripCase{"SpecialNames",
                      "specials",
                      "body",
                      {{"a;b=\"c\" 'd'.txt", "1"},
                       {"semi;colon=\xE9\".txt", "2"},
                       {"back\\slash.txt", "3"}}}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
        // gtest adds this to the test's name, so each case can be picked with --gtest_filter.
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Header texts

// A text that must come back byte for byte as the subject and, when asName,
// as the display name of From and of the first To, less its blanks at either
// end (readers trim display names, and the writer does too). Python 3.11 reads
// a display name's encoded words its own way, keeping the blank between two
// of them, which RFC 2047 drops and GMime with it, and making one blank of
// several inside one: names that need encoding are kept short, with single
// blanks.
struct HeaderTextCase {
    const char* name;
    std::string text;
    // When false, the names are "Ana Lima" and only the subject carries the text.
    bool asName;
};

// gtest finds this through the type of its argument, so it must stay in the namespace of
// HeaderTextCase.
void PrintTo(const HeaderTextCase& c, std::ostream* out) {
    *out << c.name;
}

// Writes one mail with the case's text as the subject and, if asked, as both names. The tests
// compare with the parameter itself, so the mail that was sent is not kept.
class HeaderTextTest : public ::testing::TestWithParam<HeaderTextCase> {
protected:
    std::string Name() const { return GetParam().asName ? GetParam().text : "Ana Lima"; }
    // The name as a reader should give it, without blanks at the ends; inner blanks stay.
    // "trailing blanks  " has its last other character at 14, so 15 characters are kept. For "   "
    // there is no first character, and without the check substr would throw.
    std::string NameRead() const {
        const std::string name = Name();
        const std::size_t first = name.find_first_not_of(' ');
        return first == std::string::npos
                   ? std::string()
                   : name.substr(first, name.find_last_not_of(' ') + 1 - first);
    }

    void WriteMail() {
        EMessage mail;
        mail.Subject() = C(GetParam().text);
        mail.Body() = "body";
        EListRecipients list;
        list.To().Append(ERecipient(C(Name()), "to@example.org"));
        // A second address without a name shows that the list is still split correctly after a
        // difficult first name.
        list.To().Append(ERecipient("", "plain@example.org"));
        const int fd = open(scratch_.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        pylo::Chaine error;
        EXPECT_TRUE(MimeWriter::Write(mail, list, ERecipient(C(Name()), "from@example.org"),
                                      "<text@example.org>", fd, error))
            << error.Text();
        close(fd);
    }

    ScratchDirectory scratch_;
};

// Reads the same header twice, once as part of the whole mail and once through ReadHeader, and
// both must give the same subject and sender.
TEST_P(HeaderTextTest, MimeReaderGetsItBack) {
    const std::string& text = GetParam().text;
    ASSERT_NO_FATAL_FAILURE(WriteMail());
    const std::string bytes = ReadBytes(scratch_.File("mail"));
    const std::string header = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
    ReadResult read = ReadMailFile(scratch_.File("mail"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    EXPECT_EQ(Hex(Str(read.mail.Subject())), Hex(text)) << header;
    EXPECT_EQ(Hex(Str(read.mail.Originator().Name())), Hex(NameRead())) << header;
    EXPECT_EQ(Str(read.mail.Originator().Address()), "from@example.org");
    ASSERT_EQ(read.list.To().Size(), 2u);
    EXPECT_EQ(Hex(Str(read.list.To()[0].Name())), Hex(NameRead()));
    EXPECT_EQ(read.list.To()[1], ERecipient("", "plain@example.org"));

    // The inbox walk reads the header alone, the quick way where it can.
    EMessage walked;
    // Gets the header lines with their last CR LF but without the empty line that ends a header in
    // a mail.
    MimeReader::ReadHeader(header, walked);
    EXPECT_EQ(Hex(Str(walked.Subject())), Hex(text));
    EXPECT_EQ(Hex(Str(walked.Originator().Name())), Hex(NameRead()));

    // In 7-bit, each encoded word within the 75 characters of RFC 2047.
    for (const char c : header) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << header;
    for (std::size_t at = header.find("=?"); at != std::string::npos;
         at = header.find("=?", at + 2)) {
        const std::size_t end = header.find("?=", header.find('?', header.find('?', at + 2) + 1));
        ASSERT_NE(end, std::string::npos) << header;
        EXPECT_LE(end + 2 - at, 75u) << header.substr(at, end + 2 - at);
        at = end;
    }
}

TEST_P(HeaderTextTest, PythonGetsItBack) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no Python 3";
    ASSERT_NO_FATAL_FAILURE(WriteMail());
    PythonReport python;
    ASSERT_NO_FATAL_FAILURE(RunPython(scratch_.File("mail"), scratch_.Path(), python));
    EXPECT_EQ(python.One("defects"), "0") << python.output;
    EXPECT_EQ(python.One("subject"), Hex(Windows1252::ToUtf8(C(GetParam().text))));
    const std::string name = Hex(Windows1252::ToUtf8(C(NameRead())));
    // Compares the whole list, so a second sender would fail as well as a wrong name.
    EXPECT_EQ(python.All("from-name"), std::vector<std::string>{name}) << python.output;
    // The empty second value is the recipient without a name. The parentheses are needed, as the
    // macro would take the comma inside the braces for one between its arguments.
    EXPECT_EQ(python.All("to-name"), (std::vector<std::string>{name, ""})) << python.output;
}

std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// The lookalikes are plain ASCII that a reader would decode if it were sent as it stands, so the
// writer has to encode it. The undefined bytes are the five that have no character in
// Windows-1252. The long texts, 263 characters for LongPlainAscii and 121 bytes for LongUndefined,
// do not fit in one line or one encoded word; those that need encoding are tried as the subject
// only.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTextTest,
    ::testing::Values(
        HeaderTextCase{"EncodedWordLookalike", "looks =?utf-8?q?encoded?= but is not", true},
        HeaderTextCase{"LookalikeAlone", "=?utf-8?b?QQ==?=", true},
        HeaderTextCase{"LookalikeWithCommaAndQuote", "Dupont, =?utf-8?q?Jean?= \"JD\"", true},
        HeaderTextCase{"CommaAndQuotes", "Dupont, Jean \"JD\" O'Neil \\", true},
        HeaderTextCase{"TrailingBlanks", "trailing blanks  ", true},
        HeaderTextCase{"LeadingBlank", " leading blank", true},
        HeaderTextCase{"OnlyBlanks", "   ", true},
        HeaderTextCase{"InnerBlanks", "two  blanks   inside", true},
        HeaderTextCase{"UndefinedBytes", "\x81\x8D\x8F\x90\x9D", true},
        HeaderTextCase{"UndefinedAmongOthers", "Z\xFCrich \x81 \x80\x9D\xE9 \x8Dx", true},
        HeaderTextCase{"Accents", "R\xE9sum\xE9 \x80 \x9C", true},
        HeaderTextCase{"PlainAscii", "ORXMsg :Order 42", true},
        HeaderTextCase{"LongPlainAscii", Repeated("Plain  words ", 20) + "end", true},
        HeaderTextCase{"LongLookalike", Repeated("word ", 30) + "=?utf-8?q?x?= end  ", false},
        HeaderTextCase{"LongUndefined", Repeated("\x81\xE9\x9D ", 30) + "\x90", false}),
    [](const ::testing::TestParamInfo<HeaderTextCase>& info) {
        return std::string(info.param.name);
    });

// Two ways to fail: an attachment whose file was never created, and a descriptor that cannot be
// written to. In both, Write must return false and also give an error text.
TEST(MimeWriterTest, FailsOnAMissingAttachmentOrAnUnwritableFile) {
    ScratchDirectory scratch;
    EMessage mail;
    EAttachedFile missing;
    missing.SetFile(C(scratch.File("absent")), "absent.txt");
    mail.Attachments().Append(missing);
    const int fd = open(scratch.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    pylo::Chaine error;
    EXPECT_FALSE(MimeWriter::Write(mail, EListRecipients(), ERecipient("", "a@example.org"),
                                   "<x@example.org>", fd, error));
    EXPECT_FALSE(error.IsEmpty());
    close(fd);

    EMessage plain;
    // The file exists because the first half created it, so this open succeeds and only the
    // writing fails.
    const int readOnly = open(scratch.File("mail").c_str(), O_RDONLY);
    // Cleared, since the text of the first failure would otherwise satisfy the check below.
    error = pylo::Chaine();
    EXPECT_FALSE(MimeWriter::Write(plain, EListRecipients(), ERecipient("", "a@example.org"),
                                   "<x@example.org>", readOnly, error));
    EXPECT_FALSE(error.IsEmpty());
    close(readOnly);
}

// A file attached by its path goes out under its file name, which is UTF-8
// like every Linux path (or Windows-1252 when it is not valid UTF-8); a
// display name given is Windows-1252 text. Either way the name is sent in
// UTF-8, and the receiver lays the file down under it.
TEST(MimeWriterTest, NamesGoOutInUtf8AndComeBackAsFileNames) {
    // In outside1252 the letter has no place in Windows-1252, so the display name read back has
    // "?" while the extracted file keeps the real letter. In windows1252Path the bytes are not
    // valid UTF-8 and are taken as Windows-1252, so \x80 goes out as %E2%82%AC. In displayName the
    // given name wins over the path's "source". Plain ASCII goes out as a simple filename
    // parameter.
    const struct {
        const char* name;
        std::string fileName;     // of the path attached
        std::string displayName;  // given with it (Windows-1252)
        std::string parameter;    // as written in the mail
        std::string received;     // the display name read back (Windows-1252)
        std::string onDisk;       // the extracted file's name
    } cases[] = {
        {"utf8Path", "r\xC3\xA9sum\xC3\xA9.csv", "", "filename*=UTF-8''r%C3%A9sum%C3%A9.csv",
         "r\xE9sum\xE9.csv", "r\xC3\xA9sum\xC3\xA9.csv"},
        {"outside1252", "\xCE\xA9mega.txt", "", "filename*=UTF-8''%CE%A9mega.txt", "?mega.txt",
         "\xCE\xA9mega.txt"},
        {"windows1252Path", "d\xE9j\xE0 \x80.txt", "",
         "filename*=UTF-8''d%C3%A9j%C3%A0%20%E2%82%AC.txt", "d\xE9j\xE0 \x80.txt",
         "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC.txt"},
        {"displayName", "source", "na\xEFve.txt", "filename*=UTF-8''na%C3%AFve.txt", "na\xEFve.txt",
         "na\xC3\xAFve.txt"},
        {"ascii", "plain.txt", "", "filename=plain.txt", "plain.txt", "plain.txt"},
    };
    ScratchDirectory scratch;
    EMessage mail;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each source file gets a directory of its own, so its last path component is exactly the
        // name under test.
        const std::string directory = scratch.File(std::to_string(i));
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        const std::string path = directory + "/" + cases[i].fileName;
        WriteBytes(path, "content " + std::to_string(i));
        EAttachedFile file;
        // An empty display name leaves the name to be taken from the path.
        file.SetFile(C(path), C(cases[i].displayName));
        mail.Attachments().Append(file);
    }
    const int fd = open(scratch.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    pylo::Chaine error;
    ASSERT_TRUE(MimeWriter::Write(mail, EListRecipients(), ERecipient("", "a@example.org"),
                                  "<names@example.org>", fd, error))
        << error.Text();
    close(fd);
    const std::string bytes = ReadBytes(scratch.File("mail"));
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.mail.Attachments().Size(), std::size(cases));
    PrivateDirectory directory;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error))
        << error.Text();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The "; " before and the line end after it make the parameter match as a whole, not as
        // part of a longer one.
        EXPECT_NE(bytes.find("; " + cases[i].parameter + "\r\n"), std::string::npos) << bytes;
        const EAttachedFile& file = read.mail.Attachments()[static_cast<std::uint32_t>(i)];
        EXPECT_EQ(Str(file.DisplayName()), cases[i].received);
        // All files are extracted into one directory, so the names in onDisk have to differ from
        // each other for this to hold.
        EXPECT_EQ(Str(file.PathName()), directory.Path() + "/" + cases[i].onDisk);
        EXPECT_EQ(ReadBytes(Str(file.PathName())), "content " + std::to_string(i));
    }
    EXPECT_TRUE(read.mail.DropFiles());
}

// A file is read up to the size it had when it was opened, so a file that
// grows meanwhile is cut there. A kernel file that says it is empty and yet
// reads more stands for one.
TEST(MimeWriterTest, AFileIsReadUpToTheSizeItHadWhenOpened) {
    const char* const grows = "/proc/self/status";
    struct stat info {};
    ASSERT_EQ(stat(grows, &info), 0);
    // The test proves something only while the file reports size 0 and is still a regular file, so
    // it stops here if that changes.
    ASSERT_TRUE(S_ISREG(info.st_mode) && info.st_size == 0) << "the kernel changed";
    ScratchDirectory scratch;
    EMessage mail;
    EAttachedFile file;
    file.SetFile(grows, "status.txt");
    mail.Attachments().Append(file);
    const int fd = open(scratch.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    pylo::Chaine error;
    ASSERT_TRUE(MimeWriter::Write(mail, EListRecipients(), ERecipient("", "a@example.org"),
                                  "<size@example.org>", fd, error))
        << error.Text();
    close(fd);
    ReadResult read = ReadMailFile(scratch.File("mail"));
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    PrivateDirectory directory;
    ASSERT_TRUE(directory.Create(error));
    ASSERT_TRUE(
        MimeReader::ExtractAttachments(scratch.File("mail"), read.mail, directory, true, error));
    // The size at opening was 0, so nothing is sent, although reading the file would give text.
    // Write still has to succeed.
    EXPECT_EQ(ReadBytes(Str(read.mail.Attachments()[0].PathName())), "");
    EXPECT_TRUE(read.mail.DropFiles());
}

// Puts line breaks into the subject, the names, an address and a file name. Written as they are,
// each would start a header line of its own.
TEST(MimeWriterTest, NoTextAddsAHeaderLine) {
    ScratchDirectory scratch;
    WriteBytes(scratch.File("file"), "x");
    // One subject is ASCII and one has an 8-bit character, so both the plain and the encoded way
    // of writing a subject are covered.
    for (const char* subject : {"a\r\nBcc: evil@example.org", "\xE9\r\nBcc: evil@example.org"}) {
        SCOPED_TRACE(subject);
        EMessage mail;
        mail.Subject() = subject;
        EAttachedFile file;
        file.SetFile(C(scratch.File("file")), "f\r\nBcc: evil@example.org");
        mail.Attachments().Append(file);
        EListRecipients list;
        list.To().Append(ERecipient("n\r\nBcc: evil@example.org", "to@example.org"));
        list.To().Append(ERecipient("", "to2@example.org>\r\nBcc: evil@example.org"));
        const int fd = open(scratch.File("mail").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        pylo::Chaine error;
        ASSERT_TRUE(MimeWriter::Write(mail, list, ERecipient("s\nX-Evil: 1", "s@example.org"),
                                      "<id@example.org>", fd, error));
        close(fd);
        const std::string bytes = ReadBytes(scratch.File("mail"));
        // Searched with the "\n" in front: the words may stay inside a line but not start one.
        // This also catches a break made by a lone LF, as in the sender's name.
        EXPECT_EQ(bytes.find("\nBcc:"), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("\nX-Evil:"), std::string::npos) << bytes;
        ReadResult read = ReadMailFile(scratch.File("mail"));
        ASSERT_TRUE(read.ok);
        // substr(1) drops the first character, the only one in which the two subjects differ. CR
        // and LF have each become a blank, hence the two blanks.
        EXPECT_EQ(Str(read.mail.Subject()).substr(1), "  Bcc: evil@example.org");
        ASSERT_EQ(read.list.To().Size(), 2u);
        // Still one address, whatever is left of it.
        const std::string second = Str(read.list.To()[1].Address());
        // The first 15 characters are the real address. What follows is left open, except that it
        // holds no blank or line break.
        EXPECT_EQ(second.substr(0, 15), "to2@example.org");
        EXPECT_EQ(second.find_first_of(" \r\n"), std::string::npos);
        ASSERT_EQ(read.mail.Attachments().Size(), 1u);
        EXPECT_EQ(Str(read.mail.Attachments()[0].DisplayName()), "f  Bcc: evil@example.org");
    }
}

// An id is "<", 32 hex digits and the domain with its "@", so the "@" stands at 33.
TEST(MimeWriterTest, NewMessageIdsAreRandomAndTakeTheDomain) {
    const struct {
        const char* address;
        const char* suffix;
    } cases[] = {{"seb@example.org", "@example.org>"},
                 {"no-at-sign", "@localhost>"},
                 {"", "@localhost>"},
                 {"x@a@mail.example.net", "@mail.example.net>"},
                 {"x@bad domain>\r\nBcc: y", "@localhost>"},
                 {"x@", "@localhost>"}};
    for (const auto& c : cases) {
        const std::string id = Str(MimeWriter::NewMessageId(c.address));
        SCOPED_TRACE(c.address);
        ASSERT_EQ(id.substr(0, 1), "<");
        // Fatal, because substr(33) below throws when the id is shorter than that.
        ASSERT_EQ(id.find('@'), 33u) << id;
        EXPECT_EQ(id.substr(33), c.suffix);
        EXPECT_EQ(id.substr(1, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // A set drops duplicates, so a size of 1000 means that no id came twice.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(Str(MimeWriter::NewMessageId("a@example.org")));
    EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace EMapi
