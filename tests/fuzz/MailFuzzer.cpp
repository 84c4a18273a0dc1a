// Received mail, as raw RFC 5322 bytes, through the path a session and the
// manager take: MimeReader::ReadMessage lists the header fields, recipients
// and attachments, ExtractAttachments writes the attachments into a private
// directory (each file keeping the directory, as EMapiSession does), and
// PyloMsg::FromMsg decodes the message from them, the first To recipient
// being the receiving identity. A message that decodes is made into a mail
// to send again (ToMsg), which writes its header into a temporary file.
//
// Checks: once an input's objects are gone, nothing the library made is left
// in the temporary directory (the attachment files, their private directory,
// the header file of ToMsg), and every attachment that was written names a
// file inside its private directory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "foundation/Chaine.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EAttachedFile.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"
#include "platform/tesmo/mime/PrivateDirectory.h"
#include "platform/tesmo/mime/read/MimeReader.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzScratchDirectory;

const char* const kMailName = "mail.eml";

void DecodeMail(const std::string& path) {
    EMapi::EMessage mail;
    EMapi::EListRecipients list(Chaine(""), Chaine(""), Chaine(""));
    Chaine error;
    if (!EMapi::MimeReader::ReadMessage(path, mail, &list, true, error)) return;

    auto directory = std::make_shared<EMapi::PrivateDirectory>();
    FuzzCheck(directory->Create(error), "the private directory can be made");
    EMapi::MimeReader::ExtractAttachments(path, mail, *directory, true, error);
    const std::string prefix = directory->Path() + "/";
    for (const EMapi::EAttachedFile& file :
         static_cast<const EMapi::EMessage&>(mail).Attachments()) {
        if (file.PathName().IsEmpty() || file.PartIndex() < 0) continue;
        const std::string written(file.PathName().Text(), file.PathName().Length());
        FuzzCheck(written.compare(0, prefix.size(), prefix) == 0 &&
                      written.find('/', prefix.size()) == std::string::npos,
                  "an attachment file lies directly in the private directory");
        const_cast<EMapi::EAttachedFile&>(file).KeepAlongWithFile(directory);
    }
    directory.reset();

    const EMapi::ERecipient receiver = list.To().IsEmpty() ? EMapi::ERecipient() : list.To().At(0);
    PyloMsg msg;
    if (!msg.FromMsg(mail, receiver)) return;
    msg.GetSubject();
    msg.GetBody();
    EMapi::EMessage again;
    EMapi::EListRecipients againList(Chaine(""), Chaine(""), Chaine(""));
    msg.ToMsg(again, againList);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzScratchDirectory::Instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FuzzScratchDirectory& scratch = FuzzScratchDirectory::Instance();
    DecodeMail(scratch.Write(kMailName, data, size));
    FuzzCheck(scratch.Names() == std::set<std::string>{kMailName},
              "no temporary file or directory outlives the input");
    return 0;
}
