// PyloCommand: the pylo command, a host of the library for a person at a
// terminal or a script.
//
//   pylo [IDENTITY OPTIONS] COMMAND [OPTIONS] [OPERANDS]
//
// Before anything else it publishes the identity values, from the options or
// else the environment (--app/PYLO_APP "App.ShortName", default "pylo";
// --site/PYLO_SITE "Site.Name"; --folder/PYLO_FOLDER "Folder.Society";
// --society-id/PYLO_SOCIETY_ID "App.SocietyID"; --society-name/
// PYLO_SOCIETY_NAME "App.SocietyName"; an identity value given neither way is
// left to the library's default), and takes the settings section from
// --sub-key/PYLO_SUB_KEY (default "Pylo"). Every command works through one
// PyloManager with those settings.
//
// Commands: send, poll, fetch, watch, settings (show | set), status, keys (new |
// show | export | import: the DKIM signing key, whose private half is written
// only into a new 0600 file that keys export names), providers, login-test;
// `pylo help` and `pylo COMMAND --help` describe them (Help()), and
// `pylo --version` prints "pylo <version>". fetch makes a missing --into
// directory, and the parents it lacks, with mode 0700.
//
// Output: results on standard output, UTF-8; errors as one line on standard
// error, "pylo: COMMAND: what went wrong: why", the reason taken from the
// manager's or the provider's own text, followed by "; <what to do>" where
// the fix is known (a certificate no trusted authority signed: the
// provider's ca-file; a missing login or password: the settings set options
// that give it). On a terminal, a scan or a login test that lasts shows a
// progress line on standard error (ScanProgress), cleared before anything
// else is written. A password is never read from the command line and
// never written anywhere but, sealed, into the settings.
//
// Exit codes (kOk ...): 0 done; 1 the mail operation failed (a message not
// sent, a scan that could not run, a login refused, a file not saved); 2 a
// usage error; 3 the settings cannot be read or written; 4 poll or fetch
// done, but some mails were skipped, each named on standard error with why
// (a mail that cannot be read, or whose files cannot be written: it stays in
// the mailbox). A failure (1) wins over skipped mails (4). status exits with
// the state of the published status (StatusReport: 0 ok, 1 warning, 2
// critical) or 3 when the status file cannot be read. poll, fetch and watch
// publish their scans' status (PyloManager::SetPublishStatus).
//
// watch fetches, then waits for new mail (PyloManager::WaitForIncoming) and
// fetches again, until SIGINT or SIGTERM (caught while it runs: they end a
// wait at once through PyloManager::StopWaiting, a fetch after the message
// at hand; the handlers before are put back), --limit N messages or --for
// SECONDS; without --delete a message is set aside, so that it comes once
// per run. A failed scan is reported and tried again; the exit code is that
// of the whole run (0, 1 or 4 as above), however it ended.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pylo::tools {

class PyloCommand {
public:
    static constexpr int kOk = 0;
    static constexpr int kFailed = 1;
    static constexpr int kUsage = 2;
    static constexpr int kSettings = 3;
    static constexpr int kSkipped = 4;

    PyloCommand(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    // Runs the command line (arguments without the program name); the exit
    // code.
    int Run(const std::vector<std::string>& arguments);

    // The help of one command, or of the whole program for an empty name;
    // empty for a command that does not exist.
    static std::string Help(const std::string& command);

private:
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace pylo::tools
