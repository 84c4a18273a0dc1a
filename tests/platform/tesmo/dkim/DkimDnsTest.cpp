// Keys from DNS TXT records: DkimVerifier with libopendkim's DNS lookup,
// asking a real DNS server on loopback (dnsmasq) that serves the keys. The
// partners file stays the authority for its domains; a server that never
// answers costs a bounded wait.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/tesmo/dkim/DkimKey.h"
#include "platform/tesmo/dkim/DkimSigner.h"
#include "platform/tesmo/dkim/DkimVerifier.h"
#include "platform/tesmo/dkim/PartnersFile.h"
#include "tests/platform/tesmo/mime/MimeTesting.h"
#include "tests/support/DnsmasqServer.h"

namespace EMapi {
namespace {

using pylo::Chaine;
using pylo::testing_support::DnsmasqServer;
using pylo::testing_support::SilentDnsServer;
using testing_mime::ScratchDirectory;
using testing_mime::Str;
using testing_mime::WriteBytes;
using Kind = DkimKey::Kind;

DkimKey NewKey(Kind kind) {
    DkimKey key;
    Chaine error;
    EXPECT_TRUE(DkimKey::Generate(kind, key, error)) << error.Text();
    return key;
}

// A mail from from, signed by key as selector._domainkey.domain, at path.
void WriteSigned(const std::string& path, const std::string& from, const DkimKey& key,
                 const char* domain, const char* selector) {
    const std::string unsigned_ = path + ".unsigned";
    WriteBytes(unsigned_, "From: " + from +
                              "\r\nTo: paris@paris.example\r\nSubject: ORXMsg :Order R-42\r\n"
                              "Date: Sat, 26 Dec 2026 10:00:00 +0000\r\n"
                              "Message-ID: <r42@example>\r\n\r\nTwo pallets.\r\n");
    std::string header;
    Chaine error;
    ASSERT_TRUE(DkimSigner::Sign(key, domain, selector, unsigned_, header, error)) << error.Text();
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_TRUE(DkimSigner::Prepend(header, unsigned_, fd, error)) << error.Text();
    close(fd);
}

TEST(DkimDnsTest, KeysComeFromDnsForOthersThanPartnersOnly) {
    const DkimKey partnerKey = NewKey(Kind::Ed25519);  // lyon.example's, in the partners file
    const DkimKey dnsKey = NewKey(Kind::Ed25519);      // published by dns.example
    const DkimKey rsaKey = NewKey(Kind::Rsa);          // its RSA key, a record of two strings
    const DkimKey strayKey = NewKey(Kind::Ed25519);    // published under lyon.example's name
    ScratchDirectory scratch;
    const std::string partners = scratch.File("partners.conf");
    Chaine error;
    ASSERT_TRUE(
        PartnersFile::Append(partners, partnerKey.PartnersLine("pylo", "lyon.example"), error));
    const DnsmasqServer dns(DnsmasqServer::PortFromBase(53),
                            {{"pylo._domainkey.dns.example", dnsKey.Record()},
                             {"rsa._domainkey.dns.example", rsaKey.Record()},
                             {"other._domainkey.lyon.example", strayKey.Record()},
                             {"pylo._domainkey.wrong.example", partnerKey.Record()}},
                            {"example"});
    ASSERT_TRUE(dns.Ready()) << "dnsmasq did not start on " << dns.Address();
    const DkimDnsKeys on{true, dns.Address(), 3};
    const DkimDnsKeys off{false, dns.Address(), 3};

    struct Case {
        const char* what;
        const char* from;
        const DkimKey* key;
        const char* domain;
        const char* selector;
        const DkimDnsKeys* lookup;
        bool withPartners;
        const char* signer;
        bool keyFromDns;
        bool refused;
    };
    const Case cases[] = {
        {"a key published in DNS", "a@dns.example", &dnsKey, "dns.example", "pylo", &on, true,
         "dns.example", true, false},
        {"the same with DNS off", "a@dns.example", &dnsKey, "dns.example", "pylo", &off, true, "",
         false, false},
        {"an RSA key whose record is two strings", "a@dns.example", &rsaKey, "dns.example", "rsa",
         &on, true, "dns.example", true, false},
        {"no partners file at all", "a@dns.example", &dnsKey, "dns.example", "pylo", &on, false,
         "dns.example", true, false},
        {"a partner's key from the file, DNS on", "a@lyon.example", &partnerKey, "lyon.example",
         "pylo", &on, true, "lyon.example", false, false},
        {"a partner's selector found only in DNS", "a@lyon.example", &strayKey, "lyon.example",
         "other", &on, true, "", false, true},
        {"a partner's domain signing another's mail, key in DNS", "a@dns.example", &strayKey,
         "lyon.example", "other", &on, true, "", false, false},
        {"a record of another key", "a@wrong.example", &dnsKey, "wrong.example", "pylo", &on, true,
         "", false, false},
        {"no record (NXDOMAIN)", "a@none.example", &dnsKey, "none.example", "pylo", &on, true, "",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mail = scratch.File("mail");
        WriteSigned(mail, c.from, *c.key, c.domain, c.selector);
        const DkimVerdict verdict = DkimVerifier::Verify(
            mail, c.from, c.withPartners ? partners : std::string(), *c.lookup);
        EXPECT_EQ(Str(verdict.signer), c.signer);
        EXPECT_EQ(verdict.keyFromDns, c.keyFromDns);
        EXPECT_EQ(!verdict.problem.IsEmpty(), c.refused) << verdict.problem.Text();
    }
}

TEST(DkimDnsTest, AServerThatNeverAnswersCostsABoundedWait) {
    const DkimKey key = NewKey(Kind::Ed25519);
    ScratchDirectory scratch;
    const std::string mail = scratch.File("mail");
    WriteSigned(mail, "a@dns.example", key, "dns.example", "pylo");
    const SilentDnsServer silent;
    const struct {
        std::string server;
        int timeoutSeconds;
    } servers[] = {{silent.Address(), 1}, {"not an address", 1}, {"127.0.0.1:99999", 1}};
    for (const auto& server : servers) {
        SCOPED_TRACE(server.server);
        const auto start = std::chrono::steady_clock::now();
        const DkimVerdict verdict = DkimVerifier::Verify(
            mail, "a@dns.example", std::string(), {true, server.server, server.timeoutSeconds});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(verdict.signer.IsEmpty());
        EXPECT_TRUE(verdict.problem.IsEmpty());
        EXPECT_LT(took, std::chrono::seconds(4));
    }
}

}  // namespace
}  // namespace EMapi
