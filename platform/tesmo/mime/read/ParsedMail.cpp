#include "platform/tesmo/mime/read/ParsedMail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace EMapi {

namespace {

pylo::Chaine SystemError(const char* what) {
    return pylo::Chaine(what) + pylo::Chaine(std::strerror(errno));
}

}  // namespace

GRef<GMimeMessage> ParsedMail::Parse(GMimeStream* stream) {
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    // The parts' contents stay in the stream (the file) as substreams.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    return GRef<GMimeMessage>(
        g_mime_parser_construct_message(parser.get(), GMimeLibrary::ParserOptions()));
}

bool ParsedMail::ParseFile(const std::string& path, pylo::Chaine& error_r) {
    GMimeLibrary::Init();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_r = SystemError("cannot open the mail file: ");
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_r = "the mail file is not a regular file";
        ::close(fd);
        return false;
    }
    MimeScan scan;
    if (!scan.Scan([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); }) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        error_r = SystemError("cannot read the mail file: ");
        ::close(fd);
        return false;
    }
    return Finish(GRef<GMimeStream>(g_mime_stream_fs_new(fd)),
                  static_cast<std::uint64_t>(info.st_size), scan, error_r);
}

bool ParsedMail::ParseBytes(std::string_view mail, pylo::Chaine& error_r) {
    GMimeLibrary::Init();
    MimeScan scan;
    scan.Scan(mail);
    GRef<GMimeStream> bytes(g_mime_stream_mem_new_with_buffer(mail.data(), mail.size()));
    return Finish(std::move(bytes), mail.size(), scan, error_r);
}

bool ParsedMail::Finish(GRef<GMimeStream> source, std::uint64_t length, const MimeScan& scan,
                        pylo::Chaine& error_r) {
    stream_.reset();
    message_.reset();
    cuts_.clear();
    if (scan.TooManyParts()) {
        error_r = pylo::Chaine(("the mail has more than " + MimeScan::Grouped(MimeScan::kMaxParts) +
                                " MIME parts: it is not read")
                                   .c_str());
        return false;
    }
    cuts_ = scan.Cuts();
    if (cuts_.empty()) {
        stream_ = std::move(source);
    } else {
        // The bytes between the cuts, each a part of the source.
        stream_.reset(g_mime_stream_cat_new());
        std::uint64_t from = 0;
        const auto add = [&](std::uint64_t begin, std::uint64_t end) {
            GRef<GMimeStream> piece(g_mime_stream_substream(
                source.get(), static_cast<gint64>(begin), static_cast<gint64>(end)));
            g_mime_stream_cat_add_source(GMIME_STREAM_CAT(stream_.get()), piece.get());
        };
        for (const MimeScan::Cut& cut : cuts_) {
            add(from, cut.begin);
            from = cut.end;
        }
        add(from, length);
    }
    message_ = Parse(stream_.get());
    if (message_ == nullptr) message_.reset(g_mime_message_new(FALSE));
    // Asked through GMime's calls rather than GLib's inline type check: the
    // objects come from GLib's slice allocator, whose hand-over between
    // threads ThreadSanitizer cannot see in code of ours.
    if (GMimeObject* top = g_mime_message_get_mime_part(message_.get());
        top != nullptr &&
        g_mime_content_type_is_type(g_mime_object_get_content_type(top), "message", "partial")) {
        // A fragment read as a mail of its own would reach the host as a
        // message without its files: the session joins the parts it finds
        // (PartialJoiner.h), and this refuses any other.
        const GMimeContentType* type = g_mime_object_get_content_type(top);
        // The sender's numbers, shown only when they are numbers.
        const auto parameter = [type](const char* name) {
            const char* value =
                g_mime_content_type_get_parameter(const_cast<GMimeContentType*>(type), name);
            std::string digits = value != nullptr ? value : "";
            const bool number = !digits.empty() && digits.size() <= 9 &&
                                digits.find_first_not_of("0123456789") == std::string::npos;
            return number ? digits : std::string("?");
        };
        error_r =
            pylo::Chaine(("the mail is part " + parameter("number") + " of " + parameter("total") +
                          " of a mail sent in parts (message/partial), which is read only "
                          "joined with the other parts")
                             .c_str());
        stream_.reset();
        message_.reset();
        cuts_.clear();
        return false;
    }
    return true;
}

}  // namespace EMapi
