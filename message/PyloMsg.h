// PyloMsg: one message between two installations of the host application,
// and its form as an e-mail.
//
// Members, in order: Sender and Recipient (PyloRecipient), Data (the
// operation the message stands for, the INI key "Operation"), Reference,
// Version (0 means none), the mail message in which it travels, and whether
// it is a redelivery (Redelivered). A value
// type: copies share the mail's attachment list until one of them changes it
// (AddFile and GetFiles first make it private), and equality is the mail
// message's (EMapi::EMessage::operator==).
//
// The mail. Its subject is the subject marker, AppSocietyID followed by
// "Msg :", then the subject text. Its body is the warning for a person who
// opens the mail by hand (string 13700 with AppSocietyName and Sender.App),
// CR LF, "Text:", CR LF, then the text. ToMsg attaches the structured header
// as an INI file shown as "PYLO.ini", after the data files:
//   [General]    Operation, Reference, and Version when it is not 0
//   [Sender]     the Sender's six keys (PyloRecipient::AsSection)
//   [Recipient]  the Recipient's six keys
// The INI file is a new temporary file ("PYL" prefix) marked for automatic
// deletion: the mail library removes it once the mail is sent, or when the
// last holder of the attachment goes.
//
// FromMsg decodes a received mail: the first attachment named "PYLO.ini" (any
// letter case) is the header; the mail's originator and the receiving mail
// identity replace the names and addresses the file gives; an empty recipient
// site becomes SiteName. A marked mail without such an attachment is a message
// from and to the local application.
//
// Errors are results: false from ToMsg (no temporary file, or the INI file
// could not be written; no file is left behind) and from FromMsg (no marker:
// the message is unchanged; or the INI file cannot be read: the message then
// holds the new mail with empty Data and Reference, and keeps its parties and
// Version). Nothing
// throws. One object, with the copies sharing its storage, is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"
#include "message/PyloExport.h"
#include "message/PyloRecipient.h"
#include "platform/tesmo/EListRecipients.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ERecipient.h"

class PYLO_EXPORT PyloMsg {
public:
    // A new outgoing message: Sender = (no name or address, no code, SiteName,
    // AppShortName, FolderSociety), Recipient = (everything empty but App and
    // Folder, the same as the Sender's), the subject marker alone as subject,
    // the warning and the "Text:" line as body, Version 0.
    PyloMsg();
    // Decodes mail with FromMsg and an empty receiving identity; a mail that
    // is not a message of this system leaves every member empty.
    explicit PyloMsg(const EMapi::EMessage& mail);
    PyloMsg(const PyloMsg& other);
    PyloMsg& operator=(const PyloMsg& other);
    ~PyloMsg();

    // The mail messages are equal; parties and values are not compared.
    bool operator==(const PyloMsg& other) const;

    PyloRecipient& Sender() { return sender_; }
    const PyloRecipient& Sender() const { return sender_; }
    PyloRecipient& Recipient() { return recipient_; }
    const PyloRecipient& Recipient() const { return recipient_; }
    pylo::Chaine& Data() { return data_; }
    const pylo::Chaine& Data() const { return data_; }
    pylo::Chaine& Reference() { return reference_; }
    const pylo::Chaine& Reference() const { return reference_; }
    std::uint32_t& Version() { return version_; }
    std::uint32_t Version() const { return version_; }
    const EMapi::EMessage& GetMessage() const { return mail_; }
    // Whether the manager handed this mail to the host before, in this
    // process or in one before it, and it was not deleted since: the host
    // may have acted on it already (PyloManager::SetMemory). False for a
    // message made or decoded here; FromMsg clears it.
    bool& Redelivered() { return redelivered_; }
    bool Redelivered() const { return redelivered_; }
    // What tells this mail apart from every other, the same in every session
    // and after restarts, for a host to keep beside its own data and drop a
    // message it already handled: the mail's Message-ID, a blank and the
    // sender's address, case-folded (CaseFolding.h); for a mail without Message-ID,
    // "mailbox " and its identifier in the mailbox (stable as long as the
    // mail stays there). Empty for a mail with neither (an unsent one).
    pylo::Chaine Key() const;
    // The domain of the received mail's valid DKIM signature, checked with
    // the keys of the user's partners file (EMapi::EMessage::Signer); empty
    // when the mail is unsigned, its signature is not valid, or the message
    // was not received.
    const pylo::Chaine& Signer() const { return mail_.Signer(); }

    // Empties the mail message's identifier; everything else stays.
    bool InvalidateID();

    // Whether mail's subject begins with the subject marker, letter case
    // included.
    static bool IsPyloMsg(const EMapi::EMessage& mail);
    // The subject without as many leading characters as the marker has.
    pylo::Chaine GetSubject() const;
    // Subject = marker + text.
    bool SetSubject(const pylo::Chaine& text);
    // Body = warning + CR LF + "Text:" + CR LF + text; the warning names the
    // Sender's App of this moment, and stays empty when it cannot be formatted.
    bool SetBody(const pylo::Chaine& text);
    // The lines after the first line that is exactly "Text:", joined with
    // CR LF, without the empty lines before the first non-empty one; empty
    // when there is no such line.
    pylo::Chaine GetBody() const;

    // Fills mail_r with a copy of the mail message followed by a new INI
    // attachment, and appends the Recipient's mail recipient to the first
    // list of list_r. Attachments that would reach the other side under the
    // name "PYLO.ini" (the header of a received message sent again) are left
    // out of mail_r, so the reader finds this header. The message itself does
    // not change. False when the temporary file cannot be made or written;
    // mail_r and list_r then hold what was put into them, and the caller does
    // not send.
    bool ToMsg(EMapi::EMessage& mail_r, EMapi::EListRecipients& list_r) const;
    // Takes mail over when its subject begins with the marker (any letter
    // case) and decodes its header; receiver is the mail identity under which
    // it was received. False, with nothing changed, for an unmarked mail;
    // false for a header file that cannot be read, the mail then taken over
    // with empty Data and Reference, the parties and Version kept.
    bool FromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver);
    // The same with the header attachment's bytes given rather than read
    // from its file, which need not exist (the manager's scan decodes the
    // header without writing it): header stands for the content of the
    // first attachment named "PYLO.ini", read by EIniFile::LoadBytes exactly
    // as FromMsg reads the file, larger than EIniFile::kMaxFileSize included;
    // null for one that cannot be read. It plays no part for a mail without
    // such an attachment.
    bool FromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver,
                 const std::string* header);

    // Appends the file at path as a data file; with autoDelete the mail
    // library may delete it once done. The path is not checked. Always true.
    bool AddFile(const pylo::Chaine& path, bool autoDelete);
    // The data files' paths in list order ("PYLO.ini" never among them). With
    // takeOver their automatic deletion is switched off on this message's
    // copies of the attachments, so the files outlive the message.
    pylo::PTableau<pylo::Chaine> GetFiles(bool takeOver);
    // Removes the attached files the mail library fetched and owns
    // (EMapi::EMessage::DropFiles).
    bool DropFiles();

protected:
    // AppSocietyID followed by "Msg :".
    static pylo::Chaine iGetmsgMarker();

private:
    // FromMsg, the header read from its file when fromFile, else from
    // headerBytes.
    bool iFromMsg(const EMapi::EMessage& mail, const EMapi::ERecipient& receiver, bool fromFile,
                  const std::string* headerBytes);

    PyloRecipient sender_;
    PyloRecipient recipient_;
    pylo::Chaine data_;
    pylo::Chaine reference_;
    std::uint32_t version_;
    EMapi::EMessage mail_;
    bool redelivered_;
};
