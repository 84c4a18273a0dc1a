// EMapiSetting: the mail providers installed on this machine ("the installed
// mail software"), read from the providers files.
//
// Files. ReadSettings reads two files, the system-wide one first:
//   system  /etc/xdg/pylo/providers.conf (SetSystemProvidersFile changes it)
//   user    <settings dir>/providers.conf, the settings directory being the
//           one of the settings store (PYLO_SETTINGS_DIR, else
//           $XDG_CONFIG_HOME/pylo, else ~/.config/pylo; see SettingsStore.h)
// A user entry overrides the system entry of the same name (names compared
// without regard to case, Chaine::EqualsNoCase) and takes its place.
//
// Order of Managers(): the system entries in file order, then the user
// entries that override none, in file order; an override stays at the place
// of the entry it replaces and brings its own spelling of the name. The same
// rule holds within one file: a name declared again replaces the earlier
// section in place.
//
// The built-in provider. When neither file declares any provider (both
// missing, unreadable, or without a valid section), the list holds one
// provider, "Local mail", the embedded default:
//   default yes, need-login no, transport local;
//   store maildir://<data dir>/pylo/mail/, the data dir being $XDG_DATA_HOME
//     when it is an absolute path, else <home>/.local/share; each address has
//     its own Maildir <root>/<address>/ (MapiManager::MailboxDirectory);
//   address $PYLO_LOCAL_ADDRESS when it is an acceptable Maildir address,
//     else <user>@<host name> (the user of the password database, else
//     $USER; the host name from gethostname, else "localhost");
//   default login: the address (the profile name is the mailbox address).
// Nothing is created on disk; delivery comes with the sessions.
//
// Providers file format. A text file, UTF-8 (a leading byte order mark is
// skipped), lines ending in LF or CR LF:
//
//   # Comment (also ";"), blank lines ignored
//   [Office mail]
//   store        = imaps://mail.example.com
//   transport    = smtp://mail.example.com:587
//   starttls     = required
//   default      = yes
//   need-login   = yes
//   login        = jdupont
//   address      = jean.dupont@example.com
//   display-name = Jean Dupont
//   ca-file      = /etc/ssl/certs/office-ca.pem
//   timeout      = 30
//
// Values: starttls required | optional (default required); default yes | no
// (default no); need-login yes | no (default: yes for imap and pop3 stores,
// no for maildir); ca-file empty for the system's CAs; timeout in seconds, 1
// to 3600 (default 30). For a provider that takes OAuth 2.0 tokens: auth
// password | oauth2 (default password), grant device | client-credentials
// (default device), device-endpoint, token-endpoint, client-id and scope
// (ProviderFields.h; an unknown auth or grant, or an oauth2 provider that
// cannot sign in, skips the section).
// (a ";" after a value is part of the value: comments are whole lines). One
// section per provider, its name the provider's name. Keys are compared
// without regard to case, blanks around names, keys and values are dropped,
// a line is split at its first "=", the last value of a key counts. The
// meaning of store, transport and starttls is that of MapiManager.h; a
// missing transport means "local" with a maildir store.
//
// Text. The provider name, login, address and display-name are converted from
// UTF-8 to Windows-1252 (a character that Windows-1252 lacks becomes "?"; a
// value that is not UTF-8 is taken as Windows-1252 bytes). store, transport
// and ca-file are URLs and paths: kept byte for byte, never converted (network
// URLs must be ASCII anyway, a file name is bytes on Linux).
//
// Leniency. A bad file never fails ReadSettings: a section with no valid
// store or transport (or with an empty name) is skipped; an invalid value of
// another key is ignored and that key's default applies; unknown keys,
// lines without "=", keys before any section and the keys after a malformed
// header ("[" without "]", or an empty name) are ignored. A file that is not a
// regular file, larger than 256 KiB, or holding a zero byte (a binary file) is
// ignored whole.
//
// Secrets. The file is not secret, and there is no password key: a password
// is never read from it, nor put in a locator. Passwords live in the
// manager's protected settings only. A URL with a password in its user-info
// ("imap://user:pass@host") is refused, which skips its section.
//
// Threads. One EMapiSetting is used by one thread at a time; separate objects
// may read at once. The system file path setting is thread-safe.
#pragma once

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"
#include "platform/tesmo/TesmoExport.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace EMapi {

class TESMO_EXPORT EMapiSetting {
public:
    static constexpr const char* kSystemProvidersFile = "/etc/xdg/pylo/providers.conf";
    static constexpr const char* kLocalMailName = "Local mail";

    // Changes the system-wide file read by later ReadSettings calls: an
    // absolute path, or empty for kSystemProvidersFile. A relative path is
    // refused (false) and nothing changes.
    static bool SetSystemProvidersFile(const pylo::Chaine& path);
    static pylo::Chaine SystemProvidersFile();
    // The user's providers file; empty when there is no settings directory.
    static pylo::Chaine UserProvidersFile();
    // The user's partners file beside it, the keys of known senders
    // (dkim/PartnersFile.h); empty when there is no settings directory.
    static pylo::Chaine UserPartnersFile();

    // An empty list until ReadSettings.
    EMapiSetting();

    // Reads the providers files afresh, replacing the list. True when the list
    // holds at least one provider afterwards; false only when no file declares
    // one and the built-in provider cannot be made (no data directory).
    bool ReadSettings();

    // The providers, in the order described above.
    const pylo::PTableau<MapiManager>& Managers() const { return managers_; }
    // Whether the list is the built-in "Local mail" alone.
    bool IsBuiltIn() const { return builtIn_; }

    // The name of the first provider with the default flag; empty if none.
    pylo::Chaine DefaultManager() const;
    // The provider of that name (without regard to case), or null.
    const MapiManager* Find(const pylo::Chaine& name) const;
    // The locator of the provider of that name; empty if there is none.
    pylo::Chaine GetDll(const pylo::Chaine& name) const;

private:
    pylo::PTableau<MapiManager> managers_;
    bool builtIn_;
};

}  // namespace EMapi
