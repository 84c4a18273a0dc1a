// DKIM-Signature headers and partners files, as a received mail is checked
// (DkimVerifier, PartnersFile, libopendkim's key lookup from the file).
//
// The input is a partners file, a NUL byte, then a mail; without a NUL it is
// all mail and the partners file is empty. The mail's From is of the first
// partner's domain when there is one, so that the partner's rule is reached.
//
// Checks, from PartnersFile.h and DkimVerifier.h: the domains read from the
// file are in small letters, each once, with no blank or control character,
// and Read gives what Domains gives for the same text; the verdict is the
// same whether the mail is read from its file or from memory; a signer is a
// partner's domain (the keys come from the file alone); a mail from a
// partner's domain that its own domain did not sign has a problem; and a mail
// whose From is of no partner has none. The partners text is also taken as
// a partner's published key (PartnersFile::LineOf): a line made of it names
// one key, holds no control character and reads back as itself.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/dkim/DkimVerifier.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"

namespace {

using pylo::Chaine;
using pylo::fuzz::FuzzCheck;
using pylo::fuzz::FuzzScratchDirectory;

std::string Str(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzScratchDirectory::Instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string_view partnersText = cut == std::string_view::npos ? "" : input.substr(0, cut);
    const std::string_view mail = cut == std::string_view::npos ? input : input.substr(cut + 1);

    const std::vector<std::string> domains = EMapi::PartnersFile::Domains(partnersText);
    for (std::size_t i = 0; i < domains.size(); ++i) {
        FuzzCheck(!domains[i].empty(), "a partner's domain is not empty");
        for (const char c : domains[i]) {
            FuzzCheck(!(c >= 'A' && c <= 'Z'), "a domain is in small letters");
            FuzzCheck(static_cast<unsigned char>(c) > ' ' && c != 0x7F,
                      "a domain holds no blank or control character");
        }
        FuzzCheck(std::find(domains.begin(), domains.begin() + static_cast<std::ptrdiff_t>(i),
                            domains[i]) == domains.begin() + static_cast<std::ptrdiff_t>(i),
                  "each domain once");
    }

    // The partners text taken as a key a partner published (pylo keys
    // partner add): a line made of it is one key line of a plain name, and
    // reads back as itself.
    std::string keyLine;
    Chaine why;
    if (EMapi::PartnersFile::LineOf(partnersText, "", "", keyLine, why)) {
        for (const char c : keyLine) {
            FuzzCheck(static_cast<unsigned char>(c) >= ' ' && c != 0x7F,
                      "a key line holds no control character");
        }
        FuzzCheck(EMapi::PartnersFile::Domains(keyLine).size() == 1, "a key line names one key");
        std::string again;
        FuzzCheck(EMapi::PartnersFile::LineOf(keyLine, "", "", again, why) && again == keyLine,
                  "a key line reads back as itself");
    }

    const FuzzScratchDirectory& scratch = FuzzScratchDirectory::Instance();
    const std::string partners =
        scratch.Write("partners.conf", reinterpret_cast<const unsigned char*>(partnersText.data()),
                      partnersText.size());
    ::chmod(partners.c_str(), 0600);
    std::vector<std::string> read;
    Chaine error;
    const bool readOk = EMapi::PartnersFile::Read(partners, read, error);
    if (partnersText.size() <= (1u << 20)) {
        FuzzCheck(readOk, "a file of this user, 0600, is read");
        FuzzCheck(read == domains, "Read gives what Domains gives");
    }

    const std::string from = "someone@" + (domains.empty() ? "outside.example" : domains[0]);
    const std::string path =
        scratch.Write("mail", reinterpret_cast<const unsigned char*>(mail.data()), mail.size());
    const EMapi::DkimVerdict onDisk = EMapi::DkimVerifier::Verify(path, from.c_str(), partners);
    const EMapi::DkimVerdict inMemory =
        EMapi::DkimVerifier::VerifyBytes(mail, from.c_str(), partners);
    FuzzCheck(onDisk.signer == inMemory.signer && onDisk.problem == inMemory.problem,
              "the same verdict from the file and from memory");
    const std::string signer = Str(onDisk.signer);
    if (!signer.empty()) {
        FuzzCheck(std::find(domains.begin(), domains.end(), signer) != domains.end(),
                  "a signer is a partner's domain");
    }
    // A domain with "@" in it would make another From domain.
    const bool fromPartner = !domains.empty() && domains[0].find('@') == std::string::npos;
    if (readOk && fromPartner && signer != domains[0]) {
        FuzzCheck(!onDisk.problem.IsEmpty(), "a partner's mail it did not sign is refused");
    }
    if (readOk && domains.empty()) {
        FuzzCheck(onDisk.problem.IsEmpty() && signer.empty(), "no partner, nothing checked");
    }
    return 0;
}
