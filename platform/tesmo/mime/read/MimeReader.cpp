#include "platform/tesmo/mime/read/MimeReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/HeaderText.h"
#include "platform/tesmo/mime/Windows1252.h"
#include "platform/tesmo/mime/read/MimeScan.h"
#include "platform/tesmo/mime/read/ParsedMail.h"
#include "platform/tesmo/mime/read/PlainHeaderReader.h"

namespace EMapi {

namespace {

constexpr std::int64_t kUnixEpochSeconds = 62135596800LL;

pylo::Chaine SystemError(const char* what) {
    return pylo::Chaine(what) + pylo::Chaine(std::strerror(errno));
}

pylo::Chaine FromUtf8(const char* text) {
    return text == nullptr ? pylo::Chaine() : Windows1252::FromUtf8(text);
}

// Only the header, parsed as the bytes are: the header of a mail file, cut
// before its empty line, then reads as the whole file does. (With an empty
// line added, a header whose last line is cut short, in a mail file that is
// all header, would read where the whole file reads as no header.) Its
// address fields are cut as in the whole file (MimeScan.h).
GRef<GMimeMessage> ParseHeader(std::string_view header) {
    GMimeLibrary::Init();
    MimeScan scan;
    scan.Scan(header);
    std::string kept;
    if (!scan.Cuts().empty()) {
        kept = MimeScan::WithoutCuts(header, scan.Cuts());
        header = kept;
    }
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(header.data(), header.size()));
    return ParsedMail::Parse(stream.get());
}

// A size for people, rounded: "40 MiB", "12 KiB", "300 bytes".
std::string SizeText(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{1} << 20))
        return MimeScan::Grouped((bytes + (1 << 19)) >> 20) + " MiB";
    if (bytes >= 1024) return MimeScan::Grouped((bytes + 512) >> 10) + " KiB";
    return MimeScan::Grouped(bytes) + " bytes";
}

// What the cuts left out, one sentence per field of the mail's own header
// and one for those of its parts and enclosed messages.
std::string CutsText(const std::vector<MimeScan::Cut>& cuts) {
    std::vector<std::pair<std::string, std::uint64_t>> own;
    std::uint64_t inner = 0;
    for (const MimeScan::Cut& cut : cuts) {
        if (!cut.ofTheMail) {
            inner += cut.end - cut.begin;
            continue;
        }
        auto it = std::find_if(own.begin(), own.end(), [&](const auto& field) {
            return g_ascii_strcasecmp(field.first.c_str(), cut.field.c_str()) == 0;
        });
        if (it == own.end()) {
            own.emplace_back(cut.field, cut.end - cut.begin);
        } else {
            it->second += cut.end - cut.begin;
        }
    }
    std::string text;
    const std::string most = MimeScan::Grouped(MimeScan::kMaxAddresses);
    for (const auto& [field, bytes] : own) {
        if (!text.empty()) text += ' ';
        if (field.empty()) {
            text += "A header field whose name is longer than " + SizeText(MimeScan::kLineBytes) +
                    " was left out (" + SizeText(bytes) + ").";
        } else {
            text += "The " + field + " field was cut after its first " + most + " addresses or " +
                    SizeText(MimeScan::kMaxAddressBytes) + ": " + SizeText(bytes) +
                    " of it were left out.";
        }
    }
    if (inner > 0) {
        if (!text.empty()) text += ' ';
        text += "Address fields of its parts were cut the same way: " + SizeText(inner) +
                " were left out.";
    }
    return text;
}

// The Message-ID as the header has it, unfolded and trimmed.
pylo::Chaine RawMessageId(GMimeMessage* message) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    GMimeHeader* header =
        headers == nullptr ? nullptr : g_mime_header_list_get_header(headers, "Message-ID");
    const char* raw = header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
    if (raw == nullptr) return pylo::Chaine();
    std::string value;
    for (const char* p = raw; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') continue;
        value += *p == '\t' ? ' ' : *p;
    }
    const std::size_t begin = value.find_first_not_of(' ');
    if (begin == std::string::npos) return pylo::Chaine();
    const std::size_t end = value.find_last_not_of(' ');
    return Windows1252::FromUtf8(std::string_view(value).substr(begin, end - begin + 1));
}

void AppendAddresses(InternetAddressList* list, pylo::PTableau<ERecipient>& out, int depth = 0) {
    if (list == nullptr || depth > 8) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            AppendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                            out, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.Append(ERecipient(
                FromUtf8(internet_address_get_name(address)),
                FromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))));
        }
    }
}

// The headers named name, in the order of the mail.
std::vector<GMimeHeader*> HeadersNamed(GMimeMessage* message, const char* name) {
    std::vector<GMimeHeader*> found;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
    const int count = headers == nullptr ? 0 : g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) {
            found.push_back(header);
        }
    }
    return found;
}

// The raw value of header as GMime is to decode it: recoded where GMime's
// windows-1252 would lose bytes (HeaderText.h); false when it needs nothing.
bool Recoded(GMimeHeader* header, std::string& value_r) {
    const char* raw = g_mime_header_get_raw_value(header);
    return raw != nullptr && HeaderText::RecodeUndefinedBytes(raw, value_r);
}

// The subject; GMime takes the last Subject header, and so does this.
pylo::Chaine Subject(GMimeMessage* message) {
    const std::vector<GMimeHeader*> subjects = HeadersNamed(message, "Subject");
    std::string value;
    if (subjects.empty() || !Recoded(subjects.back(), value)) {
        return FromUtf8(g_mime_message_get_subject(message));
    }
    char* unfolded = g_mime_utils_header_unfold(value.c_str());
    char* decoded = g_mime_utils_header_decode_text(GMimeLibrary::ParserOptions(), unfolded);
    pylo::Chaine subject = FromUtf8(decoded);
    g_free(decoded);
    g_free(unfolded);
    return subject;
}

// The mailboxes of the headers named name (GMime's list of type, unless one
// of them needs recoding).
void AppendField(GMimeMessage* message, const char* name, GMimeAddressType type,
                 pylo::PTableau<ERecipient>& out) {
    const std::vector<GMimeHeader*> headers = HeadersNamed(message, name);
    std::vector<std::string> values(headers.size());
    bool recoded = false;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (Recoded(headers[i], values[i])) {
            recoded = true;
        } else if (const char* raw = g_mime_header_get_raw_value(headers[i])) {
            values[i] = raw;
        }
    }
    if (!recoded) {
        AppendAddresses(g_mime_message_get_addresses(message, type), out);
        return;
    }
    for (const std::string& value : values) {
        GRef<InternetAddressList> list(
            internet_address_list_parse(GMimeLibrary::ParserOptions(), value.c_str()));
        AppendAddresses(list.get(), out);
    }
}

void FillHeader(GMimeMessage* message, EMessage& mail_r) {
    mail_r.Subject() = Subject(message);
    pylo::PTableau<ERecipient> from;
    AppendField(message, "From", GMIME_ADDRESS_TYPE_FROM, from);
    mail_r.Originator() = from.IsEmpty() ? ERecipient() : from[0];
    mail_r.MessageId() = RawMessageId(message);
    GDateTime* date = g_mime_message_get_date(message);
    mail_r.Date() = date == nullptr
                        ? pylo::ETimeStamp()
                        : pylo::ETimeStamp::FromTicks(
                              (g_date_time_to_unix(date) + kUnixEpochSeconds) * 10000000LL);
}

void FillRecipients(GMimeMessage* message, EListRecipients& list_r) {
    list_r.Clear();
    AppendField(message, "To", GMIME_ADDRESS_TYPE_TO, list_r.To());
    AppendField(message, "Cc", GMIME_ADDRESS_TYPE_CC, list_r.Cc());
}

bool IsMarkedAttachment(GMimeObject* object) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// A multipart whose parts make one text together: its alternatives
// (multipart/alternative), or a text and what it shows (multipart/related,
// an HTML text and its inline images).
bool IsOneText(GMimeObject* object) {
    if (object == nullptr || !GMIME_IS_MULTIPART(object)) return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type != nullptr && (g_mime_content_type_is_type(type, "multipart", "alternative") ||
                               g_mime_content_type_is_type(type, "multipart", "related"));
}

// The multipart that is the body, when the body is one: the first
// multipart/alternative or multipart/related met going down from the top
// through the first part of every other multipart (the first part of a
// mixed one is its body, RFC 2046 5.1.3); else null.
GMimeObject* BodyMultipart(GMimeMessage* message) {
    GMimeObject* object = g_mime_message_get_mime_part(message);
    while (object != nullptr && GMIME_IS_MULTIPART(object)) {
        if (IsOneText(object)) return object;
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        object = g_mime_multipart_get_count(multipart) > 0 ? g_mime_multipart_get_part(multipart, 0)
                                                           : nullptr;
    }
    return nullptr;
}

struct Leaf {
    GMimeObject* part;
    GMimeObject* parent;  // the multipart it is a part of, or null
    bool inBody;          // inside the body multipart
};

// The leaf parts of the mail, depth first, in the order of the mail.
std::vector<Leaf> Leaves(GMimeMessage* message, GMimeObject* bodyMultipart) {
    std::vector<Leaf> leaves;
    std::vector<Leaf> stack;
    if (GMimeObject* root = g_mime_message_get_mime_part(message)) {
        stack.push_back({root, nullptr, false});
    }
    while (!stack.empty()) {
        const Leaf node = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(node.part)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(node.part);
            const bool inBody = node.inBody || node.part == bodyMultipart;
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                stack.push_back({g_mime_multipart_get_part(multipart, i), node.part, inBody});
            }
        } else {
            leaves.push_back(node);
        }
    }
    return leaves;
}

const char* FileName(GMimeObject* object) {
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (name == nullptr || *name == '\0') {
        name = g_mime_object_get_content_type_parameter(object, "name");
    }
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// subtype null: any text.
bool IsBodyCandidate(GMimeObject* object, const char* subtype) {
    if (!GMIME_IS_PART(object)) return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr || !g_mime_content_type_is_type(type, "text", subtype ? subtype : "*")) {
        return false;
    }
    return !IsMarkedAttachment(object) && FileName(object) == nullptr;
}

// Whether a part inside the body multipart is a file all the same: marked as
// an attachment, or named and not itself an alternative or a related part
// (a mixed part among the alternatives may carry files).
bool IsFileOfTheBody(const Leaf& leaf) {
    return IsMarkedAttachment(leaf.part) ||
           (FileName(leaf.part) != nullptr && !IsOneText(leaf.parent));
}

struct MailParts {
    GMimeObject* body = nullptr;  // null: no body
    std::vector<GMimeObject*> attachments;
};

// The body and the attachments. A body multipart gives the body from its
// parts: the first text/plain one, else the first text; none of its other
// parts is an attachment but the files of IsFileOfTheBody. Otherwise the
// body is the first text/plain part of the mail, else the first text/html
// one, and every other leaf is an attachment.
MailParts Parts(GMimeMessage* message) {
    GMimeObject* bodyMultipart = BodyMultipart(message);
    const std::vector<Leaf> leaves = Leaves(message, bodyMultipart);
    MailParts parts;
    const bool inMultipart = bodyMultipart != nullptr;
    for (const char* subtype : {"plain", inMultipart ? nullptr : "html"}) {
        for (const Leaf& leaf : leaves) {
            if (leaf.inBody == inMultipart && IsBodyCandidate(leaf.part, subtype)) {
                parts.body = leaf.part;
                break;
            }
        }
        if (parts.body != nullptr) break;
    }
    for (const Leaf& leaf : leaves) {
        if (leaf.part != parts.body && (!leaf.inBody || IsFileOfTheBody(leaf))) {
            parts.attachments.push_back(leaf.part);
        }
    }
    return parts;
}

std::uint64_t DeclaredSize(GMimeObject* object) {
    if (!GMIME_IS_PART(object)) return 0;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
    const gint64 length = stream == nullptr ? -1 : g_mime_stream_length(stream);
    if (length <= 0) return 0;
    const auto size = static_cast<std::uint64_t>(length);
    return g_mime_part_get_content_encoding(GMIME_PART(object)) == GMIME_CONTENT_ENCODING_BASE64
               ? size / 4 * 3
               : size;
}

// The content of part object decoded from its transfer encoding, as
// g_mime_data_wrapper_write_to_stream decodes it, into bytes_r: the whole of
// it, or, for a longer one, more than most bytes and at most one chunk more.
void ReadDecoded(GMimeObject* object, std::size_t most, std::string& bytes_r) {
    bytes_r.clear();
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    GMimeStream* raw = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
    if (raw == nullptr) return;
    g_mime_stream_reset(raw);
    GRef<GMimeStream> decoded(g_mime_stream_filter_new(raw));
    switch (g_mime_data_wrapper_get_encoding(content)) {
        case GMIME_CONTENT_ENCODING_BASE64:
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
        case GMIME_CONTENT_ENCODING_UUENCODE: {
            GRef<GMimeFilter> filter(
                g_mime_filter_basic_new(g_mime_data_wrapper_get_encoding(content), FALSE));
            g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), filter.get());
            break;
        }
        default:
            break;
    }
    constexpr std::size_t kChunk = 64 * 1024;
    // Room for what the part declares, up to the most kept and one chunk.
    bytes_r.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(DeclaredSize(object) + 16, most + kChunk)));
    while (bytes_r.size() <= most) {
        const std::size_t had = bytes_r.size();
        bytes_r.resize(had + kChunk);
        const ssize_t n = g_mime_stream_read(decoded.get(), bytes_r.data() + had, kChunk);
        bytes_r.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n <= 0) break;
    }
    g_mime_stream_reset(raw);
}

// The text of the body part, decoded from its transfer encoding as
// g_mime_data_wrapper_write_to_stream decodes it, and at most kMaxBodyBytes
// of it: a longer text is cut after its last line end within them (or at
// them, without one), and omitted_r gets the sentence that says so.
pylo::Chaine ReadBody(GMimeObject* object, std::string& omitted_r) {
    constexpr std::size_t kMost = MimeReader::kMaxBodyBytes;
    std::string bytes;
    ReadDecoded(object, kMost, bytes);
    if (bytes.size() > kMost) {
        const std::size_t lineEnd = bytes.rfind('\n', kMost - 1);
        bytes.resize(lineEnd != std::string::npos && lineEnd + 1 >= kMost / 2 ? lineEnd + 1
                                                                              : kMost);
        omitted_r = "The text was cut after " + SizeText(bytes.size()) + ", of about " +
                    SizeText(DeclaredSize(object)) + ".";
    }
    return Windows1252::FromCharset(bytes,
                                    g_mime_object_get_content_type_parameter(object, "charset"));
}

// The name the file of an attachment is made under, UTF-8: the part's own
// name as GMime decoded it, whatever the charset the mail declared, so that
// a character Windows-1252 lacks stays; the display name when the
// attachment no longer carries that name.
pylo::Chaine FileNameFor(GMimeObject* part, const EAttachedFile& attachment) {
    const char* name = FileName(part);
    if (name != nullptr && Windows1252::FromUtf8(name) == attachment.DisplayName()) return name;
    const std::string utf8 = Windows1252::ToUtf8(attachment.DisplayName());
    return pylo::Chaine(utf8.data(), static_cast<std::uint32_t>(utf8.size()));
}

// Writes one attachment part into fd; false when a write fails.
bool WritePart(GMimeObject* object, int fd) {
    GRef<GMimeStream> out(g_mime_stream_fs_new(fd));
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out.get()), FALSE);
    if (GMIME_IS_PART(object)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
        return content == nullptr || g_mime_data_wrapper_write_to_stream(content, out.get()) >= 0;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        return inner == nullptr ||
               g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, out.get()) >= 0;
    }
    return true;
}

}  // namespace

void MimeReader::ReadHeader(std::string_view header, EMessage& mail_r) {
    if (!PlainHeaderReader::Read(header, mail_r)) ReadHeaderFully(header, mail_r);
}

void MimeReader::ReadHeaderFully(std::string_view header, EMessage& mail_r) {
    GRef<GMimeMessage> message = ParseHeader(header);
    if (message == nullptr) {
        mail_r.Subject() = pylo::Chaine();
        mail_r.Originator() = ERecipient();
        mail_r.MessageId() = pylo::Chaine();
        mail_r.Date() = pylo::ETimeStamp();
        return;
    }
    FillHeader(message.get(), mail_r);
}

void MimeReader::ReadHeaderRecipients(std::string_view header, EListRecipients& list_r) {
    GRef<GMimeMessage> message = ParseHeader(header);
    if (message == nullptr) {
        list_r.Clear();
        return;
    }
    FillRecipients(message.get(), list_r);
}

bool MimeReader::ReadMessage(const std::string& path, EMessage& mail_r, EListRecipients* list_r,
                             bool listAttachments, pylo::Chaine& error_r) {
    ParsedMail mail;
    if (!mail.ParseFile(path, error_r)) return false;
    ReadMessage(mail, mail_r, list_r, listAttachments);
    return true;
}

void MimeReader::ReadMessage(const ParsedMail& parsed, EMessage& mail_r, EListRecipients* list_r,
                             bool listAttachments) {
    GMimeMessage* message = parsed.Message();
    if (message == nullptr) return;
    const std::vector<MimeScan::Cut>& cuts = parsed.Cuts();
    FillHeader(message, mail_r);
    if (list_r != nullptr) FillRecipients(message, *list_r);
    const MailParts mailParts = Parts(message);
    std::string omitted;
    mail_r.Body() = mailParts.body == nullptr ? pylo::Chaine() : ReadBody(mailParts.body, omitted);
    const std::string cut = CutsText(cuts);
    if (!cut.empty()) omitted += (omitted.empty() ? "" : " ") + cut;
    mail_r.Omitted() = Windows1252::FromUtf8(omitted);
    if (listAttachments) {
        pylo::PTableau<EAttachedFile> attachments;
        const std::vector<GMimeObject*>& parts = mailParts.attachments;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const char* name = FileName(parts[i]);
            EAttachedFile attachment;
            attachment.SetFile(pylo::Chaine(), name == nullptr ? pylo::Chaine("attachment")
                                                               : Windows1252::FromUtf8(name));
            attachment.SetSize(DeclaredSize(parts[i]));
            attachment.SetPartIndex(static_cast<int>(i));
            attachments.Append(attachment);
        }
        mail_r.Attachments() = attachments;
    }
}

bool MimeReader::ExtractAttachments(const std::string& path, EMessage& mail_r,
                                    PrivateDirectory& directory, bool autoDelete,
                                    pylo::Chaine& error_r) {
    ParsedMail mail;
    return mail.ParseFile(path, error_r) &&
           ExtractAttachments(mail, mail_r, directory, autoDelete, error_r);
}

bool MimeReader::ReadAttachment(const ParsedMail& parsed, int partIndex, std::size_t most,
                                std::string& bytes_r, bool& tooLarge_r, pylo::Chaine& error_r) {
    bytes_r.clear();
    tooLarge_r = false;
    GMimeMessage* message = parsed.Message();
    if (message == nullptr) {
        error_r = "the mail was not read";
        return false;
    }
    const std::vector<GMimeObject*> parts = Parts(message).attachments;
    if (partIndex < 0 || static_cast<std::size_t>(partIndex) >= parts.size()) {
        error_r = "the mail has no such attachment part";
        return false;
    }
    GMimeObject* part = parts[static_cast<std::size_t>(partIndex)];
    if (GMIME_IS_PART(part)) {
        ReadDecoded(part, most, bytes_r);
    } else if (GMIME_IS_MESSAGE_PART(part)) {
        // The enclosed message as WritePart writes it, counted first so that
        // a long one is never held.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (inner != nullptr) {
            GRef<GMimeStream> counter(g_mime_stream_null_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, counter.get());
            if (static_cast<std::uint64_t>(GMIME_STREAM_NULL(counter.get())->written) > most) {
                tooLarge_r = true;
                return true;
            }
            GRef<GMimeStream> held(g_mime_stream_mem_new());
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, held.get());
            const GByteArray* array =
                g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(held.get()));
            bytes_r.assign(reinterpret_cast<const char*>(array->data), array->len);
        }
    }
    if (bytes_r.size() > most) {
        bytes_r.clear();
        tooLarge_r = true;
    }
    return true;
}

bool MimeReader::ExtractAttachments(const ParsedMail& parsed, EMessage& mail_r,
                                    PrivateDirectory& directory, bool autoDelete,
                                    pylo::Chaine& error_r) {
    GMimeMessage* message = parsed.Message();
    if (message == nullptr) {
        error_r = "the mail was not read";
        return false;
    }
    const std::vector<GMimeObject*> parts = Parts(message).attachments;
    pylo::PTableau<EAttachedFile>& attachments = mail_r.Attachments();
    for (std::uint32_t i = 0; i < attachments.Size(); ++i) {
        const EAttachedFile& attachment = attachments.At(i);
        const int index = attachment.PartIndex();
        if (index < 0 || !attachment.PathName().IsEmpty()) continue;
        if (static_cast<std::size_t>(index) >= parts.size()) {
            error_r = "the mail has no such attachment part";
            return false;
        }
        std::string filePath;
        const int fd = directory.CreateFileFor(
            FileNameFor(parts[static_cast<std::size_t>(index)], attachment), filePath, error_r);
        if (fd < 0) return false;
        bool written = WritePart(parts[static_cast<std::size_t>(index)], fd);
        struct stat info {};
        if (!written || ::fstat(fd, &info) != 0) {
            error_r = SystemError("cannot write an attachment: ");
            written = false;
        }
        if (::close(fd) != 0 && written) {
            error_r = SystemError("cannot write an attachment: ");
            written = false;
        }
        if (!written) {
            ::unlink(filePath.c_str());
            return false;
        }
        attachments[i].SetReceivedFile(
            pylo::Chaine(filePath.data(), static_cast<std::uint32_t>(filePath.size())),
            static_cast<std::uint64_t>(info.st_size), autoDelete);
    }
    return true;
}

}  // namespace EMapi
