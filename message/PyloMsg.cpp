/*
 * Turns a message between two installations into a mail and back. Going out, the constructor and
 * the setters fill the subject and body of the mail held in the object, and ToMsg copies that mail
 * and attaches the parties and values as an INI file. Coming in, iFromMsg checks the subject,
 * takes the mail over and reads the INI data, from a file or from bytes, into the same members.
 * Data files live in the held mail's attachment list, where the INI header of a received mail sits
 * too, so the methods that walk the list tell the two apart by name.
 */
#include "message/PyloMsg.h"

#include <unistd.h>

#include <string>

#include "foundation/AppIdentity.h"
#include "foundation/CaseFolding.h"
#include "foundation/ChaineFile.h"
#include "foundation/Numbers.h"
#include "foundation/TextLines.h"
#include "foundation/resources/FormatResource.h"
#include "platform/pavrin/EIniFile.h"
#include "platform/tesmo/EAttachedFile.h"

using pylo::Chaine;
using pylo::PTableau;

namespace {

constexpr std::uint16_t kWarningString = 13700;

const char kIniName[] = "PYLO.ini";
// SetBody writes this line and GetBody searches for it. Changing it would make bodies from
// installations with the old text read as empty.
const char kTextLine[] = "Text:";
const char kLineBreak[] = "\r\n";

bool IsIniName(const Chaine& name) {
    return name.EqualsNoCase(kIniName);
}

// The name an attachment reaches the other side under: its display name, or
// the file name of its path when it has none (as the mail library writes it).
Chaine WireName(const EMapi::EAttachedFile& attachment) {
    return attachment.DisplayName().IsEmpty() ? pylo::FileNamePart(attachment.PathName())
                                              : attachment.DisplayName();
}

// Writes the header of message into a new temporary file; its path, or empty
// (and no file left) on failure.
Chaine WriteHeaderFile(const PyloMsg& message) {
    const Chaine path = pylo::TempFileName("PYL");
    if (path.IsEmpty()) return Chaine();

    EIniFile ini(path);
    bool written = ini.Open(false, false);
    if (written) {
        EIniFile::SectionDesc& general = ini.Section("General");
        general.NamedLine("Operation") = message.Data();
        general.NamedLine("Reference") = message.Reference();
        if (message.Version() != 0) {
            pylo::FromULong(general.NamedLine("Version"), message.Version());
        }
        ini.Section("Sender") = message.Sender().AsSection();
        ini.Section("Recipient") = message.Recipient().AsSection();
        // The result of Close replaces that of Open, so a failure reported by either one leads to
        // the unlink below.
        written = ini.Close();
    }
    if (!written) {
        ::unlink(path);
        return Chaine();
    }
    return path;
}

}  // namespace

// --- Construction, copying, equality ------------------------------------------

PyloMsg::PyloMsg() : version_(0), redelivered_(false) {
    sender_.Set(Chaine(), Chaine(), Chaine(), pylo::SiteName(), pylo::AppShortName(),
                pylo::FolderSociety());
    recipient_.Set(Chaine(), Chaine(), Chaine(), Chaine(), pylo::AppShortName(),
                   pylo::FolderSociety());
    SetSubject(Chaine());
    // Must follow sender_.Set, since the warning takes the Sender's App from there.
    SetBody(Chaine());
    version_ = 0;
}

PyloMsg::PyloMsg(const EMapi::EMessage& mail) : version_(0), redelivered_(false) {
    // The result is dropped. After an unmarked mail the parties are as default-constructed and
    // Version is 0.
    FromMsg(mail, EMapi::ERecipient(Chaine(), Chaine()));
}

PyloMsg::PyloMsg(const PyloMsg& other) = default;

PyloMsg& PyloMsg::operator=(const PyloMsg& other) = default;

PyloMsg::~PyloMsg() = default;

bool PyloMsg::operator==(const PyloMsg& other) const {
    return mail_ == other.mail_;
}

bool PyloMsg::InvalidateID() {
    // A mail without Message-ID loses its Key with this, as the identifier is all Key has left to
    // build on.
    mail_.Identifier() = Chaine();
    return true;
}

// --- Subject and body -----------------------------------------------------------

Chaine PyloMsg::iGetmsgMarker() {
    return pylo::AppSocietyID() + "Msg :";
}

bool PyloMsg::IsPyloMsg(const EMapi::EMessage& mail) {
    const Chaine marker = iGetmsgMarker();
    return mail.Subject().Left(static_cast<int>(marker.Length())).Equals(marker);
}

Chaine PyloMsg::GetSubject() const {
    // Cuts by length and not by content, so a marker that arrived in another letter case comes off
    // as well.
    return mail_.Subject().Mid(static_cast<int>(iGetmsgMarker().Length()));
}

bool PyloMsg::SetSubject(const Chaine& text) {
    mail_.Subject() = iGetmsgMarker() + text;
    return true;
}

bool PyloMsg::SetBody(const Chaine& text) {
    Chaine warning;
    pylo::FormatResource(warning, kWarningString, pylo::AppSocietyName(), sender_.App());
    mail_.Body() = warning + kLineBreak + kTextLine + kLineBreak + text;
    return true;
}

Chaine PyloMsg::GetBody() const {
    const PTableau<Chaine> lines = pylo::SplitLines(mail_.Body());
    const Chaine marker(kTextLine);
    Chaine text;
    bool found = false;
    for (std::uint32_t i = 0; i < lines.Size(); ++i) {
        // Testing found first keeps a later "Text:" line as part of the text. The lines "W",
        // "Text:", "", "a", "Text:" give "a", CR LF, "Text:"; the empty line goes because nothing
        // has been collected yet.
        if (found) {
            pylo::AppendJoined(text, kLineBreak, lines[i]);
        } else if (lines[i].Equals(marker)) {
            found = true;
        }
    }
    return text;
}

// --- To and from mail -------------------------------------------------------------

bool PyloMsg::ToMsg(EMapi::EMessage& mail_r, EMapi::EListRecipients& list_r) const {
    mail_r = mail_;
    // Appends, so recipients the caller already put into list_r stay.
    list_r.To().Append(recipient_.Recipient());

    const Chaine path = WriteHeaderFile(*this);
    if (path.IsEmpty()) return false;

    EMapi::EAttachedFile header;
    // The last argument switches automatic deletion on: from here the attachment answers for the
    // temporary file, and nothing below has to unlink it.
    header.SetFile(path, kIniName, EMapi::EAttachedFile::kNoPosition, 0, true);

    // A new list for mail_r alone: the message's own list keeps its entries.
    PTableau<EMapi::EAttachedFile> attachments;
    const PTableau<EMapi::EAttachedFile>& own = mail_.Attachments();
    for (std::uint32_t i = 0; i < own.Size(); ++i) {
        // WireName is needed because AddFile leaves the display name empty: a data file at
        // "/tmp/pylo.ini" would travel as "pylo.ini", ahead of the header, and iFromMsg stops at
        // the first match.
        if (!IsIniName(WireName(own[i]))) attachments.Append(own[i]);
    }
    attachments.Append(header);
    mail_r.Attachments() = attachments;
    return true;
}

bool PyloMsg::FromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver) {
    return iFromMsg(mail, receiver, true, nullptr);
}

bool PyloMsg::FromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver,
                      const std::string* header) {
    return iFromMsg(mail, receiver, false, header);
}

// Works in three stages: the marker test, which fails before any member changes; the takeover of
// the mail; and the decoding of the header, which sets parties and Version only if it can be read.
bool PyloMsg::iFromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver,
                       bool fromFile, const std::string* headerBytes) {
    const Chaine marker = iGetmsgMarker();
    if (!mail.Subject().Left(static_cast<int>(marker.Length())).EqualsNoCase(marker)) return false;

    EMapi::EAttachedFile header;
    bool hasHeader = false;
    const PTableau<EMapi::EAttachedFile>& attachments = mail.Attachments();
    for (std::uint32_t i = 0; i < attachments.Size() && !hasHeader; ++i) {
        if (IsIniName(attachments[i].DisplayName())) {
            header = attachments[i];
            hasHeader = true;
        }
    }

    // The mail is taken over even when its header cannot be read below: the
    // manager keeps such a message, and finds its mail again by it to delete
    // or discard it.
    mail_ = mail;
    // Cleared before the header is read, so that a failed read cannot leave the previous mail's
    // values beside the new mail.
    data_ = Chaine();
    reference_ = Chaine();
    redelivered_ = false;

    // When reading from a file, a header attachment without a path counts as no header. With bytes
    // the path is ignored, and a null pointer fails further down instead.
    if (!hasHeader || (fromFile && header.PathName().IsEmpty())) {
        sender_.Set(mail.Originator(), Chaine(), Chaine(), pylo::AppShortName(),
                    pylo::FolderSociety());
        recipient_.Set(receiver, Chaine(), Chaine(), pylo::AppShortName(), pylo::FolderSociety());
        version_ = 0;
        return true;
    }

    // A header that cannot be read leaves the parties and Version as they
    // were.
    EIniFile ini;
    // Each branch is true on failure. Open is not tried once SetFileName has failed, and
    // headerBytes is tested for null before it is dereferenced.
    if (fromFile ? !ini.SetFileName(header.PathName()) || !ini.Open(true, false)
                 : headerBytes == nullptr || !ini.LoadBytes(*headerBytes)) {
        return false;
    }

    EIniFile::SectionDesc& senderSection = ini.Section("Sender");
    // Name and Address are overwritten before FromSection runs, so the parsed sender carries the
    // mail's originator whatever the file says; the section's other keys are kept.
    senderSection.NamedLine("Name") = mail.Originator().Name();
    senderSection.NamedLine("Address") = mail.Originator().Address();
    PyloRecipient sender;
    sender.FromSection(senderSection);

    EIniFile::SectionDesc& recipientSection = ini.Section("Recipient");
    if (recipientSection.NamedLine("Site").IsEmpty()) {
        recipientSection.NamedLine("Site") = pylo::SiteName();
    }
    recipientSection.NamedLine("Name") = receiver.Name();
    recipientSection.NamedLine("Address") = receiver.Address();
    PyloRecipient recipient;
    recipient.FromSection(recipientSection);

    Chaine data;
    Chaine reference;
    // Starts from the current value, so a header without a [General] section leaves Version
    // unchanged.
    std::uint32_t version = version_;
    if (const EIniFile::SectionDesc* general = ini.FindSection("General")) {
        data = (*general)["Operation"];
        reference = (*general)["Reference"];
        version = static_cast<std::uint32_t>(pylo::ToLong((*general)["Version"]));
    }

    // Everything was decoded into locals first; the members now change together, after the last
    // return that reports failure.
    sender_ = sender;
    recipient_ = recipient;
    data_ = data;
    reference_ = reference;
    version_ = version;
    return true;
}

Chaine PyloMsg::Key() const {
    if (mail_.MessageId().IsEmpty()) {
        return mail_.Identifier().IsEmpty() ? Chaine() : "mailbox " + mail_.Identifier();
    }
    // Addresses compare without regard to case: the folded bytes.
    const Chaine& address = mail_.Originator().Address();
    std::string folded(address.Text(), address.Length());
    for (char& c : folded) c = static_cast<char>(pylo::FoldCase(static_cast<unsigned char>(c)));
    return mail_.MessageId() + " " +
           Chaine(folded.data(), static_cast<std::uint32_t>(folded.size()));
}

// --- Data files --------------------------------------------------------------------

bool PyloMsg::AddFile(const Chaine& path, bool autoDelete) {
    EMapi::EAttachedFile file;
    // The empty display name makes the file travel under the last part of its path (see WireName).
    file.SetFile(path, Chaine(), EMapi::EAttachedFile::kNoPosition, 0, autoDelete);
    mail_.Attachments().Append(file);
    return true;
}

PTableau<Chaine> PyloMsg::GetFiles(bool takeOver) {
    PTableau<Chaine> paths;
    PTableau<EMapi::EAttachedFile>& attachments = mail_.Attachments();
    for (std::uint32_t i = 0; i < attachments.Size(); ++i) {
        EMapi::EAttachedFile& file = attachments[i];  // makes the list private
        if (IsIniName(file.DisplayName())) continue;
        paths.Append(file.PathName());
        // Without takeOver a file marked for automatic deletion can vanish with the attachment's
        // last holder, so the caller must be done with the path before then.
        if (takeOver) file.SetAutoDelete(false);
    }
    return paths;
}

bool PyloMsg::DropFiles() {
    return mail_.DropFiles();
}
