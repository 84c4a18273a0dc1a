// The inbox walk's header reading against the full read of the same mail.
//
// The input is a whole mail, written to a file. The walk takes its header as
// a Maildir listing does (MaildirStore::ReadHeader: the bytes up to the first
// empty line) and reads the fields with MimeReader::ReadHeader, which goes
// through PlainHeaderReader when that takes the header; the full read is
// MimeReader::ReadMessage of the file, on GMime.
//
// Checks, on the subject, the originator's name and address, the Message-ID
// and the date:
//   - where PlainHeaderReader takes the header, it gives what the GMime
//     reading of the same header gives (its header's promise);
//   - the walk's reading gives what the full read gives, so that a mail the
//     walk takes for one of this system is one when it is read in full.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "platform/tesmo/mime/read/PlainHeaderReader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"

namespace {

using EMapi::EMessage;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzScratchDirectory;

bool SameFields(const EMessage& a, const EMessage& b) {
    return a.Subject().Equals(b.Subject()) && a.Originator().Name().Equals(b.Originator().Name()) &&
           a.Originator().Address().Equals(b.Originator().Address()) &&
           a.MessageId().Equals(b.MessageId()) && a.Date().Ticks() == b.Date().Ticks();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzScratchDirectory::Instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = FuzzScratchDirectory::Instance().Write("mail.eml", data, size);
    std::string header;
    {
        static std::vector<char> buffer;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        FuzzCheck(fd >= 0, "the mail file can be opened");
        FuzzCheck(EMapi::MaildirStore::ReadHeader(fd, buffer, header), "the header can be read");
        ::close(fd);
    }

    EMessage quick;
    if (EMapi::PlainHeaderReader::Read(header, quick)) {
        EMessage gmime;
        EMapi::MimeReader::ReadHeaderFully(header, gmime);
        FuzzCheck(SameFields(quick, gmime),
                  "a header the plain reader takes reads as GMime reads it");
    }

    EMessage walk;
    EMapi::MimeReader::ReadHeader(header, walk);
    EMessage full;
    pylo::Chaine error;
    FuzzCheck(EMapi::MimeReader::ReadMessage(path, full, nullptr, false, error),
              "the mail file can be read");
    FuzzCheck(SameFields(walk, full), "the walk reads the header fields of the full read");
    return 0;
}
