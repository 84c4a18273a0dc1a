// One message with every field set, sent through a mail session and read
// back with another, through the public classes only: PyloMsg::ToMsg ->
// ESession::SendMail -> the inbox walk -> GetMessage -> GetMessageFiles ->
// PyloMsg::FromMsg, as the manager does it.
#pragma once

#include <string>

#include "foundation/Chaine.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/EMessage.h"
#include "platform/tesmo/ESession.h"
#include "tests/message/MessageTesting.h"

namespace pylo::message_testing {

struct RoundTripMessage {
    ScratchDir dir;
    std::string subject;  // the subject text, after the marker
    std::string body;
    std::string data = "Facture;TVA=7.7\r\nLigne 2=fin";
    std::string reference = "R=1;2 \xE9t\xE9";
    std::string binary;  // 5 MB of random bytes
    std::string text = "Nom;Valeur=1\r\nZ\xFCrich \x80\r\n";
    std::string binaryPath;
    std::string textPath;
    PyloMsg message;

    // A message from the local application to recipientName <recipientAddress>.
    RoundTripMessage(const std::string& what, const std::string& recipientName,
                     const std::string& recipientAddress);
};

// ToMsg and SendMail; checks that the header's temporary file is gone once
// sent and that the host's data files stay. sent_r gets the mail as sent
// (its Message-ID set).
void Send(EMapi::ESession& session, const RoundTripMessage& out, EMapi::EMessage& sent_r);

// Walks the inbox of session until the message shows up (for at most
// timeoutSeconds; delivery through the servers takes a moment); its
// identifier, or empty.
Chaine WaitForMessage(EMapi::ESession& session, const RoundTripMessage& out, int timeoutSeconds);

// Reads the mail id, decodes it with FromMsg and checks every field and file
// byte; the sender is expected as senderName <senderAddress>.
void ReceiveAndCheck(EMapi::ESession& session, const Chaine& id, const RoundTripMessage& out,
                     const std::string& senderName, const std::string& senderAddress,
                     const std::string& recipientName, const std::string& recipientAddress);

// Deletes the mail id and checks that the walk no longer finds it.
void DeleteAndCheckGone(EMapi::ESession& session, const Chaine& id);

// Runs the mail file, as delivered, through Python's e-mail parser and checks
// that it sees no defect, the marked subject, the body, and the three
// attachments with their names and bytes. Skips when there is no Python.
void CheckWireForm(const std::string& mailFile, const RoundTripMessage& out);

// The file in a Maildir folder (new/ or cur/) that holds messageId; empty if
// none does.
std::string FindDeliveredFile(const std::string& maildir, const Chaine& messageId);

}  // namespace pylo::message_testing
