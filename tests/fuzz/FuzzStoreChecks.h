// FuzzStoreChecks: what the fuzz programs of the network stores share: the
// provider of the scripted server, the session's private directory and the
// checks that hold for every store (MailStore.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/MailStore.h"
#include "platform/tesmo/MapiManager.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzScratchDirectory.h"
#include "tests/fuzz/FuzzScriptServer.h"

namespace pylo::fuzz {

// The password a script must never see: no password goes out in clear.
inline constexpr std::string_view kFuzzPassword = "Fuzz-Secret-61";

// How the first byte of an input sets up the session: bit 0 gives a
// password, bit 1 makes STARTTLS required, bit 2 has the server answer in
// step with the commands (else it sends its whole script at once, as a
// server may send what nobody asked for yet). The rest is the script.
struct FuzzSessionMode {
    bool withPassword;
    bool startTlsRequired;
    bool inStep;
    static FuzzSessionMode Of(unsigned char byte) {
        return {(byte & 1) != 0, (byte & 2) != 0, (byte & 4) != 0};
    }
};

// The length of the line that starts rest, its LF included (all of rest
// when there is no LF).
inline std::size_t LineLength(std::string_view rest) {
    const std::size_t lf = rest.find('\n');
    return lf == std::string_view::npos ? rest.size() : lf + 1;
}

// A provider of the scripted server on 127.0.0.1 ("imap" or "pop3"). Its
// timeout is longer than libFuzzer's (-timeout=10 in run-fuzzers.sh): the
// server ends every connection after its script, so a store that waits for
// its timeout has lost track of the connection, and libFuzzer reports it.
inline EMapi::MapiManager FuzzProvider(const char* scheme, int port, FuzzSessionMode mode) {
    EMapi::MapiManager provider;
    provider.SetName("fuzz");
    const std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    FuzzCheck(provider.SetStore(url.c_str()), "the scripted server has a store URL");
    provider.SetStartTlsMode(mode.startTlsRequired ? EMapi::MapiManager::StartTls::Required
                                                   : EMapi::MapiManager::StartTls::Optional);
    provider.SetTimeout(60);
    provider.SetNeedLogin(true);
    return provider;
}

// The session's private directory, in the scratch directory.
inline const std::string& FuzzPrivateDirectory() {
    static const std::string path = [] {
        const std::string made = FuzzScratchDirectory::Instance().Path() + "/private";
        FuzzCheck(::mkdir(made.c_str(), 0700) == 0, "the private directory can be made");
        return made;
    }();
    return path;
}

// An error text: a sentence that starts with prefix and holds no control
// character (a server's reply in it is made fit for showing), nor the
// password given to the store (empty: none).
inline void CheckErrorText(const Chaine& error, const std::string& prefix,
                           std::string_view password) {
    const std::string_view text(error.Text(), error.Length());
    bool printable = true;
    std::string shown;  // for the report of a failed check
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        printable = printable && byte >= 0x20 && byte != 0x7F;
        shown += byte >= 0x20 && byte != 0x7F ? std::string(1, c) : "\\x" + std::to_string(byte);
    }
    const bool named = text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    const bool secret = !password.empty() && text.find(password) != std::string_view::npos;
    if (!named || !printable || secret) std::fprintf(stderr, "error text: %s\n", shown.c_str());
    FuzzCheck(named, "an error text names the server");
    FuzzCheck(printable, "an error text holds no control character");
    FuzzCheck(!secret, "an error text never holds the password");
}

// Once the store is gone: what the server was sent, which never holds the
// password given to the store (no password goes out in clear); and no
// temporary file of the store is left in the private directory.
inline std::string CheckAfterSession(const FuzzScriptServer& server, std::string_view password) {
    std::string commands;
    FuzzCheck(server.Commands(commands, std::chrono::seconds(5)),
              "the store closed its connections");
    FuzzCheck(password.empty() || commands.find(password) == std::string::npos,
              "the password never goes out in clear");
    FuzzCheck(std::filesystem::is_empty(FuzzPrivateDirectory()),
              "no temporary file outlives its MessageFile");
    return commands;
}

}  // namespace pylo::fuzz
