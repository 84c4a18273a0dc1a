#include "platform/tesmo/mime/write/MimeWriter.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/tesmo/mime/GMimeLibrary.h"
#include "platform/tesmo/mime/HeaderText.h"
#include "platform/tesmo/mime/Windows1252.h"
#include "platform/tesmo/mime/write/AttachmentSource.h"
#include "platform/tesmo/mime/write/QuotedPrintable.h"

namespace EMapi {

namespace {

constexpr const char* kCharset = "windows-1252";

bool IsDomainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// A display name as a phrase: encoded words where a quoted string would not
// come back as it is (HeaderText.h), else a quoted string.
std::string Phrase(const pylo::Chaine& name) {
    if (HeaderText::NeedsEncoding(name)) return HeaderText::EncodedWords(name);
    std::string quoted = "\"";
    for (const char* p = name.Text(); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') quoted += '\\';
        quoted += *p;
    }
    return quoted + "\"";
}

// text with every control character (CR and LF above all) as a blank, so
// that no text can end its header line and start another one.
pylo::Chaine OneLine(const pylo::Chaine& text) {
    std::string line(text.Text(), text.Length());
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return pylo::Chaine(line.data(), static_cast<std::uint32_t>(line.size()));
}

// An address without what would end it inside a header: blanks, controls
// and the characters that close or separate addresses.
std::string AddressOnly(const pylo::Chaine& address) {
    std::string kept;
    for (const char c : Windows1252::ToUtf8(address)) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
            std::strchr("<>,;:()\"", c) != nullptr) {
            continue;
        }
        kept += c;
    }
    return kept;
}

std::string Mailbox(const ERecipient& recipient) {
    const std::string address = AddressOnly(recipient.Address());
    // Readers trim a display name: so does the writer, and every reader gets
    // the name that the mail shows.
    pylo::Chaine name = OneLine(recipient.Name());
    name.TrimLeft(' ');
    name.TrimRight(' ');
    if (name.IsEmpty()) return address;
    return Phrase(name) + " <" + address + ">";
}

// GMime would pick ISO-8859-1 for a text that fits it, and declare CP1252
// under its iconv name otherwise: the header values that must say
// windows-1252 are therefore written here, as raw values.
void SetRawHeader(GMimeMessage* message, const char* name, const std::string& value) {
    GMimeObject* object = GMIME_OBJECT(message);
    g_mime_object_set_header(object, name, "", nullptr);
    GMimeHeader* header =
        g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
    const std::string raw = " " + value + "\n";
    g_mime_header_set_raw_value(header, raw.c_str());
}

void SetAddressHeader(GMimeMessage* message, const char* name,
                      const pylo::PTableau<ERecipient>& recipients) {
    if (recipients.IsEmpty()) return;
    std::string value;
    for (std::uint32_t i = 0; i < recipients.Size(); ++i) {
        if (i > 0) value += ",\n ";
        value += Mailbox(recipients[i]);
    }
    SetRawHeader(message, name, value);
}

// Sets a file name parameter, RFC 2231 encoded and declared utf-8 where the
// name is not plain ASCII: a file name may hold any character, and UTF-8
// holds them all.
void SetFileNameParameter(GMimeParamList* params, const char* name, const std::string& utf8) {
    g_mime_param_list_set_parameter(params, name, utf8.c_str());
    bool ascii = true;
    for (const char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return;
    GMimeParam* param = g_mime_param_list_get_parameter(params, name);
    g_mime_param_set_charset(param, "utf-8");
    g_mime_param_set_encoding_method(param, GMIME_PARAM_ENCODING_METHOD_RFC2231);
}

GRef<GMimeObject> BodyPart(const pylo::Chaine& body) {
    GRef<GMimeTextPart> text(g_mime_text_part_new_with_subtype("plain"));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(text.get()), "charset", kCharset);
    // Encoded here rather than by GMime, whose encoder treats every LF as a
    // line end and so cannot keep a lone LF or CR of the text.
    const std::string encoded =
        QuotedPrintable::Encode(std::string_view(body.Text(), body.Length()));
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(encoded.data(), encoded.size()));
    GRef<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE));
    g_mime_part_set_content(GMIME_PART(text.get()), content.get());
    g_mime_part_set_content_encoding(GMIME_PART(text.get()),
                                     GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    return GRef<GMimeObject>(GMIME_OBJECT(text.release()));
}

// The part of one attachment, its content read from its file as the mail is
// written; null with error_r set when the file cannot be opened or is not a
// regular file (AttachmentSource).
GRef<GMimeObject> AttachmentPart(const EAttachedFile& attachment, pylo::Chaine& error_r) {
    GRef<GMimeStream> stream = AttachmentSource::Open(attachment.PathName(), error_r);
    if (stream == nullptr) return nullptr;
    GRef<GMimeDataWrapper> content(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    GRef<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
    g_mime_part_set_content(part.get(), content.get());
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);

    const std::string utf8 = AttachmentSource::Name(attachment);
    const pylo::Chaine line =
        OneLine(pylo::Chaine(utf8.data(), static_cast<std::uint32_t>(utf8.size())));
    const std::string name(line.Text(), line.Length());
    GRef<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
    g_mime_content_disposition_set_disposition(disposition.get(), GMIME_DISPOSITION_ATTACHMENT);
    SetFileNameParameter(g_mime_content_disposition_get_parameters(disposition.get()), "filename",
                         name);
    g_mime_object_set_content_disposition(GMIME_OBJECT(part.get()), disposition.get());
    // The name in Content-Type too, for readers that look only there.
    GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part.get()));
    SetFileNameParameter(g_mime_content_type_get_parameters(type), "name", name);
    return GRef<GMimeObject>(GMIME_OBJECT(part.release()));
}

}  // namespace

pylo::Chaine MimeWriter::NewMessageId(const pylo::Chaine& fromAddress) {
    unsigned char random[16];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No getrandom (an old kernel, a filter): the standard device.
            std::random_device device;
            for (unsigned char& b : random) b = static_cast<unsigned char>(device());
            break;
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "<";
    for (const unsigned char b : random) {
        id += kHex[b >> 4];
        id += kHex[b & 0x0F];
    }
    const std::string address(fromAddress.Text(), fromAddress.Length());
    const std::size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    bool valid = !domain.empty() && domain.front() != '.' && domain.back() != '.';
    for (const char c : domain) valid = valid && IsDomainChar(c);
    id += '@';
    id += valid ? domain : "localhost";
    id += '>';
    return pylo::Chaine(id.c_str());
}

bool MimeWriter::Write(const EMessage& mail, const EListRecipients& list, const ERecipient& from,
                       const pylo::Chaine& messageId, int fd, pylo::Chaine& error_r) {
    GMimeLibrary::Init();
    GRef<GMimeMessage> message(g_mime_message_new(FALSE));
    pylo::PTableau<ERecipient> sender;
    sender.Append(from);
    SetAddressHeader(message.get(), "From", sender);
    SetAddressHeader(message.get(), "To", list.To());
    SetAddressHeader(message.get(), "Cc", list.Cc());
    const pylo::Chaine subject = OneLine(mail.Subject());
    if (HeaderText::NeedsEncoding(subject)) {
        SetRawHeader(message.get(), "Subject", HeaderText::EncodedWords(subject));
    } else {
        g_mime_message_set_subject(message.get(), subject.Text(), nullptr);
    }
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    std::string id(messageId.Text(), messageId.Length());
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    if (!id.empty()) g_mime_message_set_message_id(message.get(), id.c_str());

    GRef<GMimeObject> body = BodyPart(mail.Body());
    const pylo::PTableau<EAttachedFile>& attachments = mail.Attachments();
    if (attachments.IsEmpty()) {
        g_mime_message_set_mime_part(message.get(), body.get());
    } else {
        GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), body.get());
        for (std::uint32_t i = 0; i < attachments.Size(); ++i) {
            GRef<GMimeObject> part = AttachmentPart(attachments[i], error_r);
            if (part == nullptr) return false;
            g_mime_multipart_add(mixed.get(), part.get());
        }
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
    }

    GRef<GMimeStream> out(g_mime_stream_fs_new(fd));
    g_mime_stream_fs_set_owner(GMIME_STREAM_FS(out.get()), FALSE);
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    const ssize_t written =
        g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, out.get());
    g_mime_format_options_free(format);
    if (written < 0) {
        error_r = pylo::Chaine("cannot write the mail (or read an attached file): ") +
                  pylo::Chaine(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace EMapi
