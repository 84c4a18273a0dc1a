// PartialWriter: a whole mail cut into message/partial mails that each fit,
// checked against GMime's own reading and joining of such parts; and
// PartialJoiner, which joins them again, and only them.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/read/PartialJoiner.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/write/MimeWriter.h"
#include "platform/tesmo/mime/write/PartialWriter.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"

namespace EMapi {
namespace {

using testing_mime::ReadBytes;
using testing_mime::ScratchDirectory;
using testing_mime::Str;
using testing_mime::WriteBytes;

// GLib returns the digest as a newly allocated lower-case hex string, so it is copied into a
// std::string before g_free releases it.
std::string Sha256(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

// WriteWhole leaves the mail in whole.eml and the attachment's bytes in data_, and Part cuts
// single parts into files beside it. Each further call of WriteWhole replaces both, so a test must
// read the mail it wants before making another.
class PartialWriterTest : public ::testing::Test {
protected:
    // A whole mail as the session writes it: a text and a data file of
    // fileBytes pseudo-random bytes.
    std::string WriteWhole(std::size_t fileBytes) {
        data_.clear();
        // The fixed seed makes every run write the same attachment, so the cuts fall in the same
        // places each time.
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < fileBytes; ++i) {
            // The product wraps modulo 2^32, as unsigned arithmetic may. Bits 23 to 30 become the
            // byte, because the low bits of such a generator repeat after short periods. The first
            // step gives x = 3554416254; shifted by 23 that is 423, whose low eight bits are 0xA7.
            x = x * 1103515245 + 12345;
            data_ += static_cast<char>(x >> 23);
        }
        WriteBytes(scratch_.File("data.bin"), data_);
        EMessage mail;
        // The accents are single Latin-1 bytes here. GMime hands the subject back in UTF-8, as C3
        // A9, while the mail reader returns E9 again; the tests below expect one or the other
        // accordingly.
        mail.Subject() = "ORXMsg :catalogue d'\xE9t\xE9";
        mail.Body() = "Two pallets.";
        EAttachedFile file;
        file.SetFile(scratch_.File("data.bin").c_str(), "catalogue.bin");
        mail.Attachments().Append(file);
        EListRecipients list;
        list.To().Append(ERecipient("Lyon", "lyon@example.org"));
        const std::string path = scratch_.File("whole.eml");
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        pylo::Chaine error;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do. After a failed write the path is still returned and the
        // caller goes on.
        EXPECT_TRUE(MimeWriter::Write(mail, list, ERecipient("Paris", "paris@example.org"),
                                      "<whole.1@example.org>", fd, error))
            << error.Text();
        ::close(fd);
        return path;
    }

    // Part number of cutter, written to a file; its bytes.
    std::string Part(const PartialWriter& cutter, std::uint32_t number) {
        // The file stays in the scratch directory under this name, and the first test opens it
        // again to read the part on its own.
        const std::string path = scratch_.File("part-" + std::to_string(number));
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        pylo::Chaine error;
        // Each part is a mail with a Message-ID of its own. What ties the parts together is the
        // set id, which comes from the whole mail.
        const std::string id = "<part." + std::to_string(number) + "@example.org>";
        EXPECT_TRUE(cutter.WritePart(number, id.c_str(), fd, error)) << error.Text();
        ::close(fd);
        return ReadBytes(path);
    }

    ScratchDirectory scratch_;
    std::string data_;
};

TEST_F(PartialWriterTest, PartsFitAndGMimeJoinsThemIntoTheWholeMail) {
    const std::string path = WriteWhole(150000);
    const std::string whole = ReadBytes(path);
    // The 150000 data bytes alone would fill four parts of this size. Base64 makes four characters
    // of three bytes, 200000 in all, hence the five parts or more expected below.
    constexpr std::uint64_t kLimit = 40000;
    PartialWriter cutter;
    pylo::Chaine error;
    ASSERT_TRUE(cutter.Plan(path, kLimit, error)) << error.Text();
    ASSERT_GE(cutter.Total(), 5u);
    // The set id is the whole mail's Message-ID without its angle brackets.
    EXPECT_EQ(cutter.SetId(), "whole.1@example.org");
    EXPECT_EQ(cutter.Hash(), Sha256(whole));

    GMimeLibrary::Init();
    std::string joined;
    // The pointers in partials are borrowed from these messages and hold no reference. The
    // messages must therefore live until GMime has joined the parts, well after the loop that
    // parsed them.
    std::vector<GRef<GMimeMessage>> messages;
    std::vector<GMimeMessagePartial*> partials;
    for (std::uint32_t n = 1; n <= cutter.Total(); ++n) {
        SCOPED_TRACE(n);
        const std::string part = Part(cutter, n);
        EXPECT_LE(part.size(), kLimit - PartialWriter::MarginFor(kLimit));
        // The first empty line ends the part's own header. In part 1 the fragment after it starts
        // with the whole mail's header, so a later empty line would be the wrong place to cut.
        const std::size_t body = part.find("\r\n\r\n") + 4;
        joined += part.substr(body);
        const std::string header = part.substr(0, body);
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the header begins with these fields in this order.
        EXPECT_EQ(header.rfind(
                      "From: \"Paris\" <paris@example.org>\r\nTo: \"Lyon\" <lyon@example.org>\r\n"
                      "Date: ",
                      0),
                  0u)
            << header;
        EXPECT_EQ(header.find("\r\nContent-Transfer-Encoding"), std::string::npos);
        // Both sides are booleans: the hash field must be in part 1 and must be absent from every
        // other part.
        EXPECT_EQ(header.find(std::string(PartialWriter::kHashField) + ": " + Sha256(whole)) !=
                      std::string::npos,
                  n == 1)
            << header;

        GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(part.data(), part.size()));
        GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
        GRef<GMimeMessage> message(
            g_mime_parser_construct_message(parser.get(), GMimeLibrary::ParserOptions()));
        ASSERT_TRUE(message);
        const std::string subject = g_mime_message_get_subject(message.get());
        EXPECT_EQ(subject, "ORXMsg :catalogue d'\xC3\xA9t\xC3\xA9 (part " + std::to_string(n) +
                               "/" + std::to_string(cutter.Total()) + ")");
        GMimeObject* top = g_mime_message_get_mime_part(message.get());
        ASSERT_TRUE(GMIME_IS_MESSAGE_PARTIAL(top));
        auto* partial = GMIME_MESSAGE_PARTIAL(top);
        EXPECT_EQ(std::string(g_mime_message_partial_get_id(partial)), cutter.SetId());
        EXPECT_EQ(g_mime_message_partial_get_number(partial), static_cast<int>(n));
        EXPECT_EQ(g_mime_message_partial_get_total(partial), static_cast<int>(cutter.Total()));
        // Read on its own, a part is refused, never taken for a mail.
        const testing_mime::ReadResult alone =
            testing_mime::ReadMailFile(scratch_.File("part-" + std::to_string(n)));
        EXPECT_FALSE(alone.ok);
        EXPECT_NE(Str(alone.error)
                      .find("the mail is part " + std::to_string(n) + " of " +
                            std::to_string(cutter.Total()) + " of a mail sent in parts"),
                  std::string::npos)
            << alone.error.Text();
        partials.push_back(partial);
        // Moving the reference does not move the message itself, so the pointer just stored in
        // partials stays valid.
        messages.push_back(std::move(message));
    }
    // The fragments are the whole mail, byte for byte.
    EXPECT_TRUE(joined == whole) << "the fragments do not make the whole mail";

    // GMime joins the parts into a mail that reads as the whole one.
    GRef<GMimeMessage> rebuilt(
        g_mime_message_partial_reconstruct_message(partials.data(), partials.size()));
    ASSERT_TRUE(rebuilt);
    GRef<GMimeStream> out(g_mime_stream_fs_new(
        ::open(scratch_.File("rebuilt.eml").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600)));
    g_mime_object_write_to_stream(GMIME_OBJECT(rebuilt.get()), nullptr, out.get());
    // The stream owns its descriptor; dropping the last reference closes it before the file is
    // read back.
    out.reset();
    testing_mime::ReadResult read = testing_mime::ReadMailFile(scratch_.File("rebuilt.eml"));
    ASSERT_TRUE(read.ok) << read.error.Text();
    EXPECT_EQ(Str(read.mail.Subject()), "ORXMsg :catalogue d'\xE9t\xE9");
    EXPECT_EQ(Str(read.mail.MessageId()), "<whole.1@example.org>");
    ASSERT_EQ(read.mail.Attachments().Size(), 1u);
    PrivateDirectory directory;
    ASSERT_TRUE(directory.Create(error)) << error.Text();
    ASSERT_TRUE(MimeReader::ExtractAttachments(scratch_.File("rebuilt.eml"), read.mail, directory,
                                               true, error))
        << error.Text();
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary attachment.
    EXPECT_TRUE(ReadBytes(Str(read.mail.Attachments()[0].PathName())) == data_);
}

TEST_F(PartialWriterTest, ALimitWithoutRoomForAPartIsRefused) {
    const std::string path = WriteWhole(20000);
    const struct {
        std::uint64_t limit;
        const char* why;
    } cases[] = {
        {0, "leaves too little room"},
        {1500, "leaves too little room"},
        {4000, "leaves too little room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        PartialWriter cutter;
        pylo::Chaine error;
        EXPECT_FALSE(cutter.Plan(path, c.limit, error));
        EXPECT_NE(Str(error).find(c.why), std::string::npos) << error.Text();
    }
    // A line longer than a part holds cannot be cut.
    WriteBytes(scratch_.File("long.eml"),
               "Subject: x\r\nMessage-ID: <l@x>\r\n\r\n" + std::string(20000, 'a') + "\r\n");
    PartialWriter cutter;
    pylo::Chaine error;
    // This limit is large enough to get past the check for room, so the refusal comes from the
    // 20000-character line.
    EXPECT_FALSE(cutter.Plan(scratch_.File("long.eml"), 12000, error));
    EXPECT_NE(Str(error).find("a line longer than a part can hold"), std::string::npos)
        << error.Text();
    // The same cutter is used again after a failed plan, and must now report the new reason.
    EXPECT_FALSE(cutter.Plan(scratch_.File("missing.eml"), 12000, error));
    EXPECT_NE(Str(error).find("cannot read"), std::string::npos) << error.Text();
}

// The parts joined in any way but the right one fail, saying why; the right
// way gives the whole mail, also from a mailbox that keeps LF line ends.
TEST_F(PartialWriterTest, TheJoinerTakesOnlyTheWholeSetInOrder) {
    const std::string path = WriteWhole(120000);
    const std::string whole = ReadBytes(path);
    PartialWriter cutter;
    pylo::Chaine error;
    ASSERT_TRUE(cutter.Plan(path, 40000, error)) << error.Text();
    const std::uint32_t total = cutter.Total();
    ASSERT_GE(total, 4u);
    // The empty entry at index 0 lets parts[n] be part n. Lists meant for the joiner therefore
    // start at begin() + 1.
    std::vector<std::string> parts{""};
    for (std::uint32_t n = 1; n <= total; ++n) parts.push_back(Part(cutter, n));
    std::vector<std::string> changed(parts.begin() + 1, parts.end());
    // This copy has no filler entry, so index 1 is part 2. Flipping one bit near its end keeps the
    // length and the header's numbers, which leaves only the digest to show the change.
    changed[1][changed[1].size() - 10] ^= 1;
    std::vector<std::string> lf;
    for (const std::string& part : parts) {
        std::string bare;
        // Every CR is dropped, yet the joined file is compared with the CR LF original, so the
        // joiner has to put the line ends back.
        for (char c : part) {
            if (c != '\r') bare += c;
        }
        lf.push_back(bare);
    }
    const struct {
        const char* name;
        std::vector<std::string> parts;
        const char* why;  // null: joins
    } cases[] = {
        {"in order", {parts.begin() + 1, parts.end()}, nullptr},
        {"LF line ends", {lf.begin() + 1, lf.end()}, nullptr},
        {"out of order",
         {parts[2], parts[1]},
         "part 1 of the mail sent in parts says it is part 2"},
        {"a part twice", {parts[1], parts[2], parts[2]}, "part 3 of the mail sent in parts says"},
        {"the last missing", {parts.begin() + 1, parts.end() - 1}, " of its "},
        {"a byte changed", changed, "its SHA-256 differs"},
        {"not a part", {parts[1], whole}, "part 2 of the mail sent in parts is not a part"},
        {"no blank line", {parts[1], "Subject: x\r\n"}, "is cut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = scratch_.File("joined.eml");
        const int fd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        PartialJoiner joiner(fd);
        bool ok = true;
        // Joining stops at the first part refused, so error still holds that reason when it is
        // checked.
        for (std::size_t i = 0; ok && i < c.parts.size(); ++i) {
            // The first from a file, the others from bytes: both ways read.
            if (i == 0) {
                WriteBytes(scratch_.File("one.eml"), c.parts[i]);
                ok = joiner.AppendFile(scratch_.File("one.eml"), error);
            } else {
                ok = joiner.AppendBytes(c.parts[i], error);
            }
        }
        // Finish runs only when every part was taken. A missing last part shows up here, since
        // each part before it was in order.
        ok = ok && joiner.Finish(error);
        ::close(fd);
        if (c.why == nullptr) {
            EXPECT_TRUE(ok) << error.Text();
            EXPECT_TRUE(ReadBytes(out) == whole) << "the joined mail differs";
            EXPECT_EQ(joiner.First().hash, cutter.Hash());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(Str(error).find(c.why), std::string::npos) << error.Text();
        }
    }
}

// A part needs an id and a number from 1 to total, both plain decimal; 10001 parts are too many,
// and "2x" is no number. Names of the type and its parameters match in any letter case.
TEST(PartialJoinerReadPart, OnlyAPartWithUsableNumbersIsOne) {
    const std::string hash(64, 'A');
    const struct {
        const char* type;
        bool part;
        std::uint32_t number;
    } cases[] = {
        {"message/partial; id=\"s@x\"; number=2; total=3", true, 2},
        {"Message/Partial; ID=s@x; NUMBER=3; TOTAL=3", true, 3},
        {"message/partial; id=\"s@x\"; number=4; total=3", false, 0},
        {"message/partial; id=\"s@x\"; number=0; total=3", false, 0},
        {"message/partial; id=\"s@x\"; number=-1; total=3", false, 0},
        {"message/partial; id=\"s@x\"; number=1; total=10001", false, 0},
        {"message/partial; id=\"s@x\"; number=1; total=2x", false, 0},
        {"message/partial; number=1; total=2", false, 0},
        {"message/rfc822", false, 0},
        {"text/plain", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        PartialJoiner::Part part;
        // The subject says 1/3 in every case while the first expects number 2, so the numbers must
        // come from Content-Type. The hash goes in as capitals and is expected in lower case, the
        // form in which GLib writes digests.
        const std::string header = std::string("Subject: s (part 1/3)\r\nContent-Type: ") + c.type +
                                   "\r\n" + PartialWriter::kHashField + ": " + hash + "\r\n";
        EXPECT_EQ(PartialJoiner::ReadPart(header, part), c.part);
        // A refused header must also leave the number at 0.
        EXPECT_EQ(part.number, c.number);
        if (c.part) {
            EXPECT_EQ(part.setId, "s@x");
            EXPECT_EQ(part.total, 3u);
            EXPECT_EQ(part.hash, std::string(64, 'a'));
        }
    }
    PartialJoiner::Part part;
    // A set of one part is valid, and so are LF line ends. An unusable hash does not refuse the
    // part; it only leaves the hash empty.
    ASSERT_TRUE(PartialJoiner::ReadPart("Content-Type: message/partial; id=a; number=1; total=1\n" +
                                            std::string(PartialWriter::kHashField) +
                                            ": not-a-hash\n\n",
                                        part));
    EXPECT_EQ(part.hash, "") << "a hash that is not one is none";
}

}  // namespace
}  // namespace EMapi
