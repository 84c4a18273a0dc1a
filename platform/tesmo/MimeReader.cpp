#include "platform/tesmo/MimeReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/tesmo/GMimeLibrary.h"
#include "platform/tesmo/PlainHeaderReader.h"
#include "platform/tesmo/Windows1252.h"

namespace EMapi {

namespace {

constexpr std::int64_t kUnixEpochSeconds = 62135596800LL;

pylo::Chaine SystemError(const char* what) {
    return pylo::Chaine(what) + pylo::Chaine(std::strerror(errno));
}

pylo::Chaine FromUtf8(const char* text) {
    return text == nullptr ? pylo::Chaine() : Windows1252::FromUtf8(text);
}

GRef<GMimeMessage> Parse(GMimeStream* stream) {
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    // The parts' contents stay in the stream (the file) as substreams.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    return GRef<GMimeMessage>(
        g_mime_parser_construct_message(parser.get(), GMimeLibrary::ParserOptions()));
}

// Only the header, parsed as the bytes are: the header of a mail file, cut
// before its empty line, then reads as the whole file does. (With an empty
// line added, a header whose last line is cut short, in a mail file that is
// all header, would read where the whole file reads as no header.)
GRef<GMimeMessage> ParseHeader(std::string_view header) {
    GMimeLibrary::Init();
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(header.data(), header.size()));
    return Parse(stream.get());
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

void FillHeader(GMimeMessage* message, EMessage& mail_r) {
    mail_r.Subject() = FromUtf8(g_mime_message_get_subject(message));
    pylo::PTableau<ERecipient> from;
    AppendAddresses(g_mime_message_get_from(message), from);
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
    AppendAddresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), list_r.To());
    AppendAddresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC), list_r.Cc());
}

// The leaf parts of the mail, depth first, in the order of the mail.
std::vector<GMimeObject*> Leaves(GMimeMessage* message) {
    std::vector<GMimeObject*> leaves;
    std::vector<GMimeObject*> stack;
    if (GMimeObject* root = g_mime_message_get_mime_part(message)) stack.push_back(root);
    while (!stack.empty()) {
        GMimeObject* object = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                stack.push_back(g_mime_multipart_get_part(multipart, i));
            }
        } else {
            leaves.push_back(object);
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

bool IsBodyCandidate(GMimeObject* object, const char* subtype) {
    if (!GMIME_IS_PART(object)) return false;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr || !g_mime_content_type_is_type(type, "text", subtype)) return false;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (disposition != nullptr && g_mime_content_disposition_is_attachment(disposition)) {
        return false;
    }
    return FileName(object) == nullptr;
}

// The body among the leaves, or null.
GMimeObject* BodyPart(const std::vector<GMimeObject*>& leaves) {
    for (const char* subtype : {"plain", "html"}) {
        for (GMimeObject* leaf : leaves) {
            if (IsBodyCandidate(leaf, subtype)) return leaf;
        }
    }
    return nullptr;
}

std::vector<GMimeObject*> AttachmentParts(const std::vector<GMimeObject*>& leaves) {
    GMimeObject* body = BodyPart(leaves);
    std::vector<GMimeObject*> parts;
    for (GMimeObject* leaf : leaves) {
        if (leaf != body) parts.push_back(leaf);
    }
    return parts;
}

pylo::Chaine ReadBody(GMimeObject* object) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr) return pylo::Chaine();
    GRef<GMimeStream> memory(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, memory.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
    return Windows1252::FromCharset(
        std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len),
        g_mime_object_get_content_type_parameter(object, "charset"));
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

// The mail file parsed, or null with error_r set when it cannot be opened.
GRef<GMimeMessage> ParseFile(const std::string& path, GRef<GMimeStream>& stream_r,
                             pylo::Chaine& error_r) {
    GMimeLibrary::Init();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_r = SystemError("cannot open the mail file: ");
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_r = "the mail file is not a regular file";
        ::close(fd);
        return nullptr;
    }
    stream_r.reset(g_mime_stream_fs_new(fd));
    GRef<GMimeMessage> message = Parse(stream_r.get());
    if (message == nullptr) message.reset(g_mime_message_new(FALSE));
    return message;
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
    GRef<GMimeStream> stream;
    GRef<GMimeMessage> message = ParseFile(path, stream, error_r);
    if (message == nullptr) return false;
    FillHeader(message.get(), mail_r);
    if (list_r != nullptr) FillRecipients(message.get(), *list_r);
    const std::vector<GMimeObject*> leaves = Leaves(message.get());
    GMimeObject* body = BodyPart(leaves);
    mail_r.Body() = body == nullptr ? pylo::Chaine() : ReadBody(body);
    if (listAttachments) {
        pylo::PTableau<EAttachedFile> attachments;
        const std::vector<GMimeObject*> parts = AttachmentParts(leaves);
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
    return true;
}

bool MimeReader::ExtractAttachments(const std::string& path, EMessage& mail_r,
                                    PrivateDirectory& directory, bool autoDelete,
                                    pylo::Chaine& error_r) {
    GRef<GMimeStream> stream;
    GRef<GMimeMessage> message = ParseFile(path, stream, error_r);
    if (message == nullptr) return false;
    const std::vector<GMimeObject*> parts = AttachmentParts(Leaves(message.get()));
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
        const int fd = directory.CreateFileFor(attachment.DisplayName(), filePath, error_r);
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
