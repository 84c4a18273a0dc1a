// The test mail servers as mail providers: servers.env read once per test
// program, and a MapiManager for each way of reaching the test Dovecot, with
// Postfix submission (STARTTLS) as transport and the test CA as CA file.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/tesmo/providers/MapiManager.h"
#include "tests/fixture/mailservers/MailServers.h"

namespace pylo::testing_support {

// The servers of this run; a test failure when servers.env cannot be read.
inline const MailServers& Servers() {
    static const MailServers servers = [] {
        std::string error;
        std::optional<MailServers> loaded = MailServers::FromEnvironment(&error);
        if (!loaded) ADD_FAILURE() << error;
        return loaded.value_or(MailServers{});
    }();
    return servers;
}

enum class ServerStore { ImapStartTls, Imaps, Pop3StartTls, Pop3s };

// A provider that reads mail from the test Dovecot as store says and sends
// it through the test Postfix; STARTTLS required, logins needed, a 20 s
// timeout.
inline EMapi::MapiManager ServerProvider(ServerStore store = ServerStore::ImapStartTls) {
    const MailServers& s = Servers();
    const std::string host = s.host;
    std::string url;
    switch (store) {
        case ServerStore::ImapStartTls:
            url = "imap://" + host + ":" + std::to_string(s.imapPort);
            break;
        case ServerStore::Imaps:
            url = "imaps://" + host + ":" + std::to_string(s.imapsPort);
            break;
        case ServerStore::Pop3StartTls:
            url = "pop3://" + host + ":" + std::to_string(s.pop3Port);
            break;
        case ServerStore::Pop3s:
            url = "pop3s://" + host + ":" + std::to_string(s.pop3sPort);
            break;
    }
    EMapi::MapiManager provider;
    provider.SetStore(url.c_str());
    provider.SetTransport(("smtp://" + host + ":" + std::to_string(s.smtpPort)).c_str());
    provider.SetStartTlsMode(EMapi::MapiManager::StartTls::Required);
    provider.SetNeedLogin(true);
    provider.SetCaFile(s.caCert.c_str());
    provider.SetTimeout(20);
    return provider;
}

// The same servers as an entry of a providers file, named name: the store is
// IMAP with STARTTLS (required), the transport Postfix submission, the CA
// file the test CA. extra holds more lines of the entry ("key = value\n"
// each); the entry ends with its timeout and a blank line.
inline std::string ServerProviderEntry(const std::string& name, const std::string& extra = "",
                                       int timeoutSeconds = 20) {
    const MailServers& s = Servers();
    return "[" + name + "]\nstore = imap://" + s.host + ":" + std::to_string(s.imapPort) +
           "\ntransport = smtp://" + s.host + ":" + std::to_string(s.smtpPort) +
           "\nstarttls = required\nca-file = " + s.caCert + "\n" + extra +
           "timeout = " + std::to_string(timeoutSeconds) + "\n\n";
}

}  // namespace pylo::testing_support
