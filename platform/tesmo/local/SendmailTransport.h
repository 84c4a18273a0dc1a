// SendmailTransport: the MailTransport of the "sendmail" and
// "sendmail:<path>" transports, which hands the mail to the local sendmail
// program (provider.SendmailProgram(), an absolute path).
//
// The program is started with posix_spawn, never through a shell, as
//   <program> -i -f <from> -- <recipient>...
// with stdin the mail file itself (opened here, given to the child as fd 0:
// the mail is never copied into memory), stdout and stderr together on one
// pipe, an environment of PATH=/usr/sbin:/usr/bin:/sbin:/bin alone, every
// signal at its default action and unblocked, in a process group of its own.
// Before anything runs, the sender and every recipient are checked: an
// address that is empty, starts with "-", or holds a byte below 0x21 (control
// or blank), "<", ">" or a byte above 0x7E is refused, so no address can be
// taken for an option or change what the program does.
//
// Send succeeds when the program exits with status 0. A non-zero status, an
// end by a signal, a program that cannot be started, or one still running
// after provider.Timeout() seconds (its process group is then killed with
// SIGKILL, and the error says so) fails; the error names the program and
// carries the first 2 KiB of what it wrote, control bytes shown as blanks.
// The child is always waited for, so no zombie is left. Send may run in
// several threads at once.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailTransport.h"

namespace EMapi {

class SendmailTransport : public MailTransport {
public:
    static constexpr std::size_t kMaxOutput = 2048;

    // who is not used: the program runs as the calling user.
    bool Send(const MapiManager& provider, const MailCredentials& who, const Envelope& envelope,
              const std::string& messagePath, pylo::Chaine& error_r,
              SizeLimit* limit_r = nullptr) override;

    // Whether address may be handed to the program (rules above).
    static bool IsSafeAddress(const pylo::Chaine& address);
};

}  // namespace EMapi
