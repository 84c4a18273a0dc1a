// FuzzStoreChecks: what the fuzz programs of the network stores share: the
// session each input sets up against the scripted server, and the checks
// that hold for every store (MailStore.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailStore.h"
#include "platform/tesmo/providers/MapiManager.h"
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

// Calls take(line) for each line of text, its LF (and a CR before it) left
// out.
template <class Take>
void ForEachLine(std::string_view text, Take&& take) {
    while (!text.empty()) {
        std::string_view line = text.substr(0, LineLength(text));
        text.remove_prefix(line.size());
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take(line);
    }
}

// What a fuzz program of a network store keeps from input to input: the
// scripted server, the session's private directory (in the scratch
// directory) and what an input sets up. Make it in LLVMFuzzerInitialize.
class FuzzStoreHarness {
public:
    // For the stores of scheme ("imap", "pop3"), whose error texts start
    // with "<name> server 127.0.0.1:<port>: ".
    FuzzStoreHarness(const char* scheme, const char* name) : scheme_(scheme) {
        FuzzCheck(server_.Port() != 0, "the scripted server listens");
        prefix_ = std::string(name) + " server 127.0.0.1:" + std::to_string(server_.Port()) + ": ";
        privateDirectory_ = FuzzScratchDirectory::Instance().Path() + "/private";
        FuzzCheck(::mkdir(privateDirectory_.c_str(), 0700) == 0,
                  "the private directory can be made");
    }

    // Takes an input: its first byte sets the session up (FuzzSessionMode),
    // the rest is the script, answered with answer in step. False for an
    // empty input.
    bool Begin(const std::uint8_t* data, std::size_t size, const FuzzScriptServer::Answer& answer) {
        if (size == 0) return false;
        mode_ = FuzzSessionMode::Of(data[0]);
        server_.Serve(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                      mode_.inStep ? answer : FuzzScriptServer::Answer());
        password_ = mode_.withPassword ? kFuzzPassword : std::string_view();
        // A timeout longer than libFuzzer's (-timeout=10 in run-fuzzers.sh):
        // the server ends every connection after its script, so a store that
        // waits for its timeout has lost track of the connection, and
        // libFuzzer reports it.
        provider_ = EMapi::MapiManager();
        provider_.SetName("fuzz");
        const std::string url = scheme_ + "://127.0.0.1:" + std::to_string(server_.Port());
        FuzzCheck(provider_.SetStore(url.c_str()), "the scripted server has a store URL");
        provider_.SetStartTlsMode(mode_.startTlsRequired ? EMapi::MapiManager::StartTls::Required
                                                         : EMapi::MapiManager::StartTls::Optional);
        provider_.SetTimeout(60);
        provider_.SetNeedLogin(true);
        return true;
    }

    const FuzzSessionMode& Mode() const { return mode_; }
    // Opens store as the session would; checks that Open says whether the
    // store is open.
    bool Open(EMapi::MailStore& store, Chaine& error_r) const {
        const EMapi::MailCredentials who{"tester@pylo.test", password_};
        const bool open =
            store.Open(provider_, who, "tester@pylo.test", privateDirectory_, error_r);
        FuzzCheck(open == store.IsOpen(), "Open says whether the store is open");
        return open;
    }

    // An error text: a sentence that names the server and holds no control
    // character (a server's reply in it is made fit for showing), nor the
    // password given to the store.
    void CheckError(const Chaine& error) const {
        const std::string_view text(error.Text(), error.Length());
        bool printable = true;
        std::string shown;  // for the report of a failed check
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            printable = printable && byte >= 0x20 && byte != 0x7F;
            shown +=
                byte >= 0x20 && byte != 0x7F ? std::string(1, c) : "\\x" + std::to_string(byte);
        }
        const bool named =
            text.size() > prefix_.size() && text.compare(0, prefix_.size(), prefix_) == 0;
        const bool secret = !password_.empty() && text.find(password_) != std::string_view::npos;
        if (!named || !printable || secret) std::fprintf(stderr, "error text: %s\n", shown.c_str());
        FuzzCheck(named, "an error text names the server");
        FuzzCheck(printable, "an error text holds no control character");
        FuzzCheck(!secret, "an error text never holds the password");
    }

    // Once the store is gone: what the server was sent, which never holds
    // the password (no password goes out in clear); and no temporary file
    // of the store is left in the private directory.
    std::string End() const {
        std::string commands;
        FuzzCheck(server_.Commands(commands, std::chrono::seconds(5)),
                  "the store closed its connections");
        FuzzCheck(password_.empty() || commands.find(password_) == std::string::npos,
                  "the password never goes out in clear");
        FuzzCheck(std::filesystem::is_empty(privateDirectory_),
                  "no temporary file outlives its MessageFile");
        return commands;
    }

private:
    std::string scheme_;
    FuzzScriptServer server_;
    std::string prefix_;
    std::string privateDirectory_;
    FuzzSessionMode mode_{};
    std::string_view password_;
    EMapi::MapiManager provider_;
};

}  // namespace pylo::fuzz
