// The pylo command as a person or a script runs it: a child process per run,
// with the installation's settings, key and local mail in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackServer.h"
#include "tests/tools/PyloCommandTesting.h"

namespace {

using namespace pylo::command_testing;

TEST_F(PyloCommandTest, HelpNamesEveryCommandAndEachCommandHasItsOwn) {
    const Outcome help = Pylo("a", {"--help"});
    EXPECT_EQ(help.status, 0);
    const std::vector<std::string> commands = {"send",
                                               "poll",
                                               "fetch",
                                               "settings show",
                                               "settings set",
                                               "keys new",
                                               "keys show",
                                               "keys export",
                                               "keys import",
                                               "providers",
                                               "login-test",
                                               "status",
                                               "keys partner add",
                                               "keys partner remove",
                                               "keys partner list",
                                               "watch"};
    for (const std::string& command : commands) {
        EXPECT_NE(help.out.find("  " + command + " "), std::string::npos) << command;
        std::vector<std::string> arguments;
        for (std::size_t at = 0, next; at != std::string::npos; at = next) {
            next = command.find(' ', at);
            arguments.push_back(command.substr(at, next == std::string::npos ? next : next - at));
            if (next != std::string::npos) ++next;
        }
        arguments.push_back("--help");
        const Outcome own = Pylo("a", arguments);
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_EQ(own.out.rfind("usage: pylo [IDENTITY OPTIONS] " + command, 0), 0u) << own.out;
        EXPECT_EQ(own.err, "") << command;
    }
    const Outcome none = Pylo("a", {});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("usage: pylo"), std::string::npos);

    // The project's version, after the identity options too. (send's own
    // --version is the message's: see the usage errors.)
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"--site", "x", "--version"}}) {
        const Outcome version = Pylo("a", arguments);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "pylo " PYLO_VERSION "\n");
        EXPECT_EQ(version.err, "");
    }
}

TEST_F(PyloCommandTest, UsageErrorsAreOneLineOnStandardErrorAndExitTwo) {
    struct Case {
        std::vector<std::string> arguments;
        const char* says;
    };
    const Case cases[] = {
        {{"frobnicate"}, "no command \"frobnicate\""},
        {{"poll", "--bogus"}, "unknown option \"--bogus\""},
        {{"poll", "stray"}, "unexpected argument \"stray\""},
        {{"send", "--to"}, "--to needs a value"},
        {{"send", "--subject", "x"}, "--to ADDRESS is needed"},
        {{"send", "--to", "b@pylo.test", "no-such-file"}, "\"no-such-file\" is not a file"},
        {{"send", "--to", "b@pylo.test", "--version", "-3"}, "--version takes a number"},
        // A device that never ends is read up to the limit of a text only.
        {{"send", "--to", "b@pylo.test", "--text-file", "/dev/zero"}, "is longer than 16 MiB"},
        {{"fetch"}, "--into DIRECTORY is needed"},
        {{"fetch", "--into", ".", "--delete", "--discard"}, "exclude each other"},
        {{"fetch", "--into", "/dev/null"}, "\"/dev/null\" is not a directory"},
        {{"watch"}, "--into DIRECTORY is needed"},
        {{"watch", "--into", ".", "--for", "soon"}, "--for takes a number of seconds"},
        {{"settings"}, "say show or set"},
        {{"settings", "set", "--check-time", "soon"}, "--check-time takes seconds"},
        {{"settings", "set", "--keep-connected", "maybe"}, "--keep-connected takes yes or no"},
        {{"settings", "set", "--provider", "Nowhere"}, "no mail provider is called \"Nowhere\""},
        // A password never comes from the command line: there is no option for it.
        {{"settings", "set", "--password", "s3cret"}, "unknown option \"--password\""},
        {{"--bogus", "poll"}, "unknown option \"--bogus\""},
    };
    for (const Case& c : cases) {
        const Outcome run = Pylo("a", c.arguments);
        const std::string what = c.arguments.front() + " ... " + c.arguments.back();
        EXPECT_EQ(run.status, 2) << what;
        EXPECT_EQ(run.out, "") << what;
        EXPECT_EQ(run.err.rfind("pylo: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    }
}

TEST_F(PyloCommandTest, AMessageGoesFromOneInstallationToTheOtherWithItsFiles) {
    const fs::path outbox = root_ / "outbox";
    fs::create_directories(outbox);
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    std::ofstream(outbox / "order.bin", std::ios::binary) << binary;
    std::ofstream(outbox / "notes.txt", std::ios::binary) << "Caf\xC3\xA9\n";

    const Outcome sent =
        Pylo("a",
             {"send", "--to", "b@pylo.test", "--to-site", "site-b", "--data", "ORDER",
              "--reference", "R-7", "--version", "3", "--subject", "Commande \xC3\xA9t\xC3\xA9",
              "--text-file", "-", (outbox / "order.bin").string(), (outbox / "notes.txt").string()},
             "Ligne 1\nLigne 2\n");
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "sent to b@pylo.test: \"Commande \xC3\xA9t\xC3\xA9\" with 2 files\n");
    ASSERT_EQ(Pylo("a", {"send", "--to", "b@pylo.test", "--data", "INVOICE"}).status, 0);

    const Outcome poll = Pylo("b", {"poll", "--data", "ORDER", "--own-folder"});
    ASSERT_EQ(poll.status, 0) << poll.err;
    EXPECT_EQ(poll.out,
              "R-7\tORDER\t<a@pylo.test>  (site site-a, app pylo, folder ACME)\tCommande "
              "\xC3\xA9t\xC3\xA9\t2 files\tnot signed\n1 message pending\n");

    const fs::path inbox = root_ / "inbox";
    fs::create_directories(inbox);
    std::ofstream(inbox / "notes.txt") << "already here";
    const Outcome fetch =
        Pylo("b", {"fetch", "--data", "ORDER", "--into", inbox.string(), "--delete"});
    ASSERT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("  version:   3\n"), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("  text:      Ligne 1\n  text:      Ligne 2\n"), std::string::npos)
        << fetch.out;
    EXPECT_NE(fetch.out.find("deleted from the mailbox"), std::string::npos) << fetch.out;
    EXPECT_EQ(ReadAll(inbox / "order.bin"), binary);
    EXPECT_EQ(ReadAll(inbox / "notes (2).txt"), "Caf\xC3\xA9\n") << "never over an existing file";
    EXPECT_EQ(ReadAll(inbox / "notes.txt"), "already here");

    // The order is gone; the invoice stays, refused by the criteria above.
    const Outcome after = Pylo("b", {"poll"});
    EXPECT_EQ(after.out.substr(after.out.size() - 18), "1 message pending\n") << after.out;
    EXPECT_NE(after.out.find("\tINVOICE\t"), std::string::npos) << after.out;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "no temporary file left";
}

// A mail written by anyone: its attachment's name says where it wants to go.
TEST_F(PyloCommandTest, NamesAndTextsFromTheMailNeitherLeaveTheDirectoryNorDriveTheTerminal) {
    ASSERT_EQ(Pylo("b", {"poll"}).status, 0);  // makes b's Maildir
    const fs::path maildir = root_ / "mail-root" / "pylo" / "mail" / "b@pylo.test";
    ASSERT_TRUE(fs::is_directory(maildir / "new")) << maildir;
    const std::string boundary = "=-=-=";
    std::ofstream(maildir / "new" / "1700000000.hostile.pylo", std::ios::binary)
        << "From: Mallory <m@evil.test>\r\nTo: b@pylo.test\r\n"
           "Subject: ORXMsg :take\x1b]0;owned\x07\x1b[2J this\r\n"
           "Message-ID: <hostile@evil.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\""
        << boundary << "\"\r\n\r\n"
        << "--" << boundary << "\r\nContent-Type: text/plain\r\n\r\nText:\r\nhello\r\n"
        << "--" << boundary
        << "\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"../../escaped.txt\"\r\n\r\nbad\r\n"
        << "--" << boundary
        << "\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"..\\\\.profile\"\r\n\r\nhidden\r\n"
        << "--" << boundary
        << "\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
           "filename=\"PYLO.ini\"\r\n\r\n[General]\r\nOperation=ORDER\r\nReference=X\r\n"
        << "--" << boundary << "--\r\n";

    const fs::path inbox = root_ / "deep" / "inbox";
    fs::create_directories(inbox);
    const Outcome fetch = Pylo("b", {"fetch", "--into", inbox.string()});
    ASSERT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_TRUE(fs::exists(inbox / "escaped.txt")) << fetch.out;
    EXPECT_FALSE(fs::exists(root_ / "escaped.txt"));
    EXPECT_FALSE(fs::exists(root_ / "deep" / "escaped.txt"));
    EXPECT_EQ(ReadAll(inbox / "profile"), "hidden") << "never a hidden file";
    EXPECT_FALSE(fs::exists(inbox / ".profile"));
    EXPECT_NE(fetch.out.find("kept in the mailbox"), std::string::npos) << fetch.out;
    // Nor does its subject reach the terminal as escape sequences.
    EXPECT_EQ(fetch.out.find('\x1b'), std::string::npos) << fetch.out;
    EXPECT_EQ(fetch.out.find('\x07'), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("  subject:   take?]0;owned??[2J this\n"), std::string::npos)
        << fetch.out;
    const Outcome poll = Pylo("b", {"poll"});
    EXPECT_EQ(poll.out.find('\x1b'), std::string::npos) << poll.out;
}

// A message of this system as it lies in a Maildir, with one data file of
// `lines` lines of 64 bytes.
void PutMessage(const fs::path& maildir, const std::string& name, const std::string& reference,
                int lines) {
    const std::string boundary = "=-=-=";
    std::ofstream mail(maildir / "new" / name, std::ios::binary);
    mail << "From: A <a@pylo.test>\r\nTo: b@pylo.test\r\nSubject: ORXMsg :" << reference
         << "\r\nMessage-ID: <" << reference << "@pylo.test>\r\nMIME-Version: 1.0\r\n"
         << "Content-Type: multipart/mixed; boundary=\"" << boundary << "\"\r\n\r\n"
         << "--" << boundary << "\r\nContent-Type: text/plain\r\n\r\nText:\r\nhello\r\n"
         << "--" << boundary << "\r\nContent-Type: application/octet-stream\r\n"
         << "Content-Disposition: attachment; filename=\"" << reference << ".txt\"\r\n\r\n";
    for (int i = 0; i < lines; ++i) mail << std::string(62, 'x') << "\r\n";
    mail << "--" << boundary << "\r\nContent-Type: text/plain\r\n"
         << "Content-Disposition: attachment; filename=\"PYLO.ini\"\r\n\r\n"
         << "[General]\r\nOperation=ORDER\r\nReference=" << reference << "\r\n"
         << "--" << boundary << "--\r\n";
}

// One mail whose data file cannot be written (here: larger than the file
// size limit; a full disk does the same) hides none of the others: poll and
// fetch go on with them, name the one skipped and why, and exit with 4. The
// mail skipped stays in the mailbox.
TEST_F(PyloCommandTest, AMailWhoseFilesCannotBeWrittenIsSkippedAndTheOthersGoOn) {
    ASSERT_EQ(Pylo("b", {"poll"}).status, 0);  // makes b's Maildir and settings
    const fs::path maildir = root_ / "mail-root" / "pylo" / "mail" / "b@pylo.test";
    PutMessage(maildir, "1700000000.large.pylo", "LARGE", 4000);  // 256 000 bytes
    PutMessage(maildir, "1700000001.small.pylo", "SMALL", 2);
    const rlim_t limit = 64 * 1024;
    const std::string skipped =
        "the mail \"1700000000.large.pylo\" was skipped: cannot write an attachment: ";

    const Outcome poll = Pylo("b", {"poll"}, "", {}, limit);
    EXPECT_EQ(poll.status, 4) << poll.err;
    EXPECT_EQ(poll.out,
              "SMALL\tORDER\tA <a@pylo.test>\tSMALL\t1 file\tnot signed\n1 message pending\n");
    EXPECT_EQ(poll.err.rfind("pylo: poll: " + skipped, 0), 0u) << poll.err;
    EXPECT_EQ(std::count(poll.err.begin(), poll.err.end(), '\n'), 1) << poll.err;

    const fs::path inbox = root_ / "inbox";
    fs::create_directories(inbox);
    const Outcome fetch = Pylo("b", {"fetch", "--into", inbox.string(), "--delete"}, "", {}, limit);
    EXPECT_EQ(fetch.status, 4) << fetch.err;
    EXPECT_NE(fetch.out.find("  reference: SMALL\n"), std::string::npos) << fetch.out;
    EXPECT_NE(fetch.out.find("deleted from the mailbox\n1 message fetched\n"), std::string::npos)
        << fetch.out;
    EXPECT_EQ(fetch.err.rfind("pylo: fetch: " + skipped, 0), 0u) << fetch.err;
    EXPECT_EQ(std::count(fetch.err.begin(), fetch.err.end(), '\n'), 1) << fetch.err;
    // The line end before a boundary belongs to the boundary.
    EXPECT_EQ(ReadAll(inbox / "SMALL.txt"), std::string(62, 'x') + "\r\n" + std::string(62, 'x'));
    EXPECT_FALSE(fs::exists(inbox / "LARGE.txt"));

    // Without the limit the mail skipped is there, and nothing is skipped.
    const Outcome after = Pylo("b", {"poll"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out,
              "LARGE\tORDER\tA <a@pylo.test>\tLARGE\t1 file\tnot signed\n1 message pending\n");
    EXPECT_EQ(after.err, "");
}

TEST_F(PyloCommandTest, SettingsTakeThePasswordFromStandardInputAndNeverShowIt) {
    const std::string secret = "pa55-w\xC3\xB6rd";
    const Outcome set = Pylo("a",
                             {"settings", "set", "--explicit-login", "yes", "--user", "a@pylo.test",
                              "--password-stdin", "--check-time", "600", "--keep-connected", "yes"},
                             secret + "\n");
    ASSERT_EQ(set.status, 0) << set.err;
    const Outcome show = Pylo("a", {"settings", "show"});
    ASSERT_EQ(show.status, 0);
    EXPECT_NE(show.out.find("explicit login:  yes\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("user:            a@pylo.test\n"), std::string::npos);
    EXPECT_NE(show.out.find("password:        set (sealed)\n"), std::string::npos);
    EXPECT_NE(show.out.find("check every:     600 s\n"), std::string::npos);
    EXPECT_NE(show.out.find("keep connected:  yes\n"), std::string::npos);
    const std::string file = ReadAll(root_ / "a" / "settings" / "settings.conf");
    EXPECT_NE(file.find("Pwd = b:"), std::string::npos) << "sealed";
    for (const std::string& text : {file, set.out, set.err, show.out, show.err}) {
        EXPECT_EQ(text.find("pa55"), std::string::npos);
    }

    // The local mail needs no password: the login works all the same.
    const Outcome login = Pylo("a", {"login-test"});
    EXPECT_EQ(login.status, 0) << login.err;
    EXPECT_EQ(login.out, "the login to \"Local mail\" works\n");

    const Outcome none = Pylo("a", {"settings", "set", "--password-stdin"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("no password on standard input"), std::string::npos) << none.err;
    const Outcome forgotten = Pylo("a", {"settings", "set", "--no-password"});
    ASSERT_EQ(forgotten.status, 0) << forgotten.err;
    EXPECT_NE(Pylo("a", {"settings", "show"}).out.find("password:        not set"),
              std::string::npos);
}

// The signing key: made, shown by its public half only, exported into a new
// 0600 file alone and imported by another installation; the private key is
// in no output and not in clear in the settings.
TEST_F(PyloCommandTest, KeysAreMadeShownExportedAndImportedWithoutPrintingThePrivateKey) {
    const Outcome none = Pylo("a", {"keys", "show"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("there is no signing key"), std::string::npos) << none.err;
    const Outcome sign =
        Pylo("a", {"settings", "set", "--sign", "yes", "--sign-domain", "lyon.example"});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_NE(sign.err.find("no signing key yet"), std::string::npos) << sign.err;
    EXPECT_EQ(Pylo("a", {"settings", "set", "--sign-domain", "bad domain"}).status, 2);

    const Outcome made = Pylo("a", {"keys", "new"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find("partners:  pylo._domainkey.lyon.example v=DKIM1; k=ed25519; p="),
              std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("dns:       pylo._domainkey.lyon.example. IN TXT"), std::string::npos)
        << made.out;
    EXPECT_EQ(Pylo("a", {"keys", "new"}).status, 2) << "a key is replaced only when asked";
    const Outcome show = Pylo("a", {"keys", "show"});
    ASSERT_EQ(show.status, 0) << show.err;
    const std::string record = show.out.substr(show.out.find("record:"));

    const fs::path exported = root_ / "key.pem";
    const Outcome out = Pylo("a", {"keys", "export", "--private", exported.string()});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = ReadAll(exported);
    ASSERT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    const std::string secret = pem.substr(28, 40);
    EXPECT_EQ(Pylo("a", {"keys", "export", "--private", exported.string()}).status, 1)
        << "never over a file that exists";
    fs::create_symlink(root_ / "elsewhere.pem", root_ / "link.pem");
    EXPECT_EQ(Pylo("a", {"keys", "export", "--private", (root_ / "link.pem").string()}).status, 1);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere.pem")) << "not through a symbolic link";

    const Outcome imported = Pylo("b", {"keys", "import", "--private", exported.string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find(record.substr(0, record.find('\n'))), std::string::npos)
        << imported.out;
    const Outcome settings = Pylo("a", {"settings", "show"});
    EXPECT_NE(settings.out.find("signing key:     ed25519 (sealed)"), std::string::npos)
        << settings.out;
    for (const std::string& text :
         {made.out, made.err, show.out, out.out, imported.out, settings.out,
          ReadAll(root_ / "a" / "settings" / "settings.conf"),
          ReadAll(root_ / "b" / "settings" / "settings.conf")}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    }
}

// A partner's key goes into the partners file as the partner's pylo keys
// show printed it, replaces the key of the same name, and goes again; the
// file stays 0600, is replaced whole, and is never written through a link.
TEST_F(PyloCommandTest, PartnersKeysAreAddedFromWhatThePartnerPublishedAndRemoved) {
    ASSERT_EQ(Pylo("a", {"settings", "set", "--sign-domain", "lyon.example"}).status, 0);
    const Outcome made = Pylo("a", {"keys", "new"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto Shown = [&](const std::string& label) {
        const std::size_t at = made.out.find(label) + label.size();
        return made.out.substr(at, made.out.find('\n', at) - at);
    };
    const std::string dnsLine = Shown("dns:       ");
    const std::string record = Shown("record:    ");
    const fs::path partners = root_ / "b" / "settings" / "partners.conf";

    const Outcome added = Pylo("b", {"keys", "partner", "add", "--record", dnsLine});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.out.find("pylo._domainkey.lyon.example is added"), std::string::npos)
        << added.out;
    EXPECT_EQ(ReadAll(partners), "pylo._domainkey.lyon.example " + record + "\n");
    EXPECT_EQ(fs::status(partners).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A comment stays; the same key name is replaced in its place.
    { std::ofstream(partners, std::ios::app) << "# Paris, from 2027\n"; }
    const Outcome again = Pylo("b",
                               {"keys", "partner", "add", "--record-file", "-", "--selector",
                                "pylo", "--domain", "lyon.example"},
                               record + "\n");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("replaces"), std::string::npos) << again.out;
    ASSERT_EQ(Pylo("b", {"keys", "partner", "add", "--record",
                         "s2._domainkey.paris.example v=DKIM1; k=rsa; p=MIIBIjAN"})
                  .status,
              0);
    EXPECT_EQ(ReadAll(partners), "pylo._domainkey.lyon.example " + record +
                                     "\n# Paris, from 2027\n"
                                     "s2._domainkey.paris.example v=DKIM1; k=rsa; p=MIIBIjAN\n");
    const Outcome list = Pylo("b", {"keys", "partner", "list"});
    EXPECT_EQ(list.out, "lyon.example\tpylo\t" + record +
                            "\nparis.example\ts2\tv=DKIM1; k=rsa; p=MIIBIjAN\n");

    const std::string before = ReadAll(partners);
    const struct {
        std::vector<std::string> arguments;
        const char* why;
    } refused[] = {
        {{"--record", record}, "needs its selector and domain"},
        {{"--record", dnsLine, "--domain", "paris.example", "--selector", "pylo"}, "not of"},
        {{"--record", "p._domainkey.lyon.example v=DKIM1; k=ed25519; p="}, "revoked"},
        {{"--record", "p._domainkey.lyon.example v=DKIM1; k=dsa; p=AAAA"}, "rsa or ed25519"},
        {{"--record", "p._domainkey.lyon.example p=AA\nq._domainkey.evil.example p=AA"},
         "control character"},
        {{"--record", "p._domainkey.lyon.example p=AA$(x)"}, "not base64"},
        {{"--record", "p._domainkey.ly on.example p=AA"}, "holds no key"},
        {{"--record", "p._domainkey.lyon.example. IN TXT ( \"v=DKIM1; p=AA"}, "does not end"},
        {{}, "--record or --record-file"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> arguments = {"keys", "partner", "add"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Outcome out = Pylo("b", arguments);
        EXPECT_EQ(out.status, 2) << c.why;
        EXPECT_NE(out.err.find(c.why), std::string::npos) << out.err;
    }
    EXPECT_EQ(ReadAll(partners), before);

    EXPECT_EQ(Pylo("b", {"keys", "partner", "remove", "--domain", "nowhere.example"}).status, 1);
    const Outcome removed = Pylo("b", {"keys", "partner", "remove", "--domain", "LYON.example"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "1 key of LYON.example removed\n");
    EXPECT_EQ(ReadAll(partners),
              "# Paris, from 2027\ns2._domainkey.paris.example v=DKIM1; k=rsa; p=MIIBIjAN\n");

    // Through a link, or open to others: not changed, not even read.
    const fs::path elsewhere = root_ / "elsewhere.conf";
    fs::rename(partners, elsewhere);
    fs::create_symlink(elsewhere, partners);
    EXPECT_EQ(Pylo("b", {"keys", "partner", "add", "--record", dnsLine}).status, 1);
    EXPECT_EQ(Pylo("b", {"keys", "partner", "list"}).status, 1);
    fs::remove(partners);
    fs::rename(elsewhere, partners);
    fs::permissions(partners, fs::perms::group_read, fs::perm_options::add);
    const Outcome open = Pylo("b", {"keys", "partner", "remove", "--domain", "paris.example"});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("0600"), std::string::npos) << open.err;
    EXPECT_NE(ReadAll(partners).find("paris.example"), std::string::npos);
}

// poll and fetch say who signed each message, and name on standard error
// each mail refused for its signature, with why; --signer selects by signer.
TEST_F(PyloCommandTest, PollAndFetchShowTheSignerAndTheRefusedMails) {
    ASSERT_EQ(Pylo("a", {"settings", "set", "--sign", "yes", "--sign-domain", "pylo.test"}).status,
              0);
    // RSA: libopendkim leaks each Ed25519 key it signs with, and the
    // sanitizers' build would fail the send for it.
    const Outcome made = Pylo("a", {"keys", "new", "--rsa"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::size_t at = made.out.find("partners:  ") + 11;
    const std::string line = made.out.substr(at, made.out.find('\n', at) - at);
    ASSERT_EQ(Pylo("b", {"keys", "partner", "add", "--record", line}).status, 0);
    ASSERT_EQ(Pylo("a", {"send", "--to", "b@pylo.test", "--data", "ORDER", "--reference", "R-8",
                         "--subject", "signed"})
                  .status,
              0);

    const Outcome poll = Pylo("b", {"poll"});
    ASSERT_EQ(poll.status, 0) << poll.err;
    EXPECT_EQ(poll.out,
              "R-8\tORDER\t<a@pylo.test>  (site site-a, app pylo, folder ACME)\tsigned\t0 files\t"
              "signed by pylo.test\n1 message pending\n");
    EXPECT_EQ(Pylo("b", {"poll", "--signer", "elsewhere.example"}).out, "0 messages pending\n");
    const Outcome fetch = Pylo("b", {"fetch", "--into", (root_ / "in").string()});
    ASSERT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("  subject:   signed\n  signer:    pylo.test\n"), std::string::npos)
        << fetch.out;

    // Another key for the partner: the same mail is refused, and says why.
    ASSERT_EQ(Pylo("c", {"keys", "new"}).status, 0);
    const Outcome other = Pylo("c", {"settings", "set", "--sign-domain", "pylo.test"});
    ASSERT_EQ(other.status, 0) << other.err;
    const Outcome shown = Pylo("c", {"keys", "show"});
    const std::size_t from = shown.out.find("partners:  ") + 11;
    ASSERT_EQ(Pylo("b", {"keys", "partner", "add", "--record",
                         shown.out.substr(from, shown.out.find('\n', from) - from)})
                  .status,
              0);
    for (const char* command : {"poll", "fetch"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> arguments = {command};
        if (std::string(command) == "fetch") {
            arguments.insert(arguments.end(), {"--into", (root_ / "in").string()});
        }
        const Outcome refused = Pylo("b", arguments);
        EXPECT_EQ(refused.status, 0) << refused.err;
        EXPECT_EQ(refused.out.find("R-8"), std::string::npos) << refused.out;
        EXPECT_EQ(refused.err.rfind(std::string("pylo: ") + command + ": the mail \"", 0), 0u)
            << refused.err;
        EXPECT_NE(refused.err.find("\" was refused: the mail from pylo.test has no valid "
                                   "signature of that domain: "),
                  std::string::npos)
            << refused.err;
    }
}

TEST_F(PyloCommandTest, FailuresSayWhyAndExitWithTheirCode) {
    const fs::path blocker = root_ / "blocker";
    std::ofstream(blocker) << "not a directory";
    const Outcome unreadable =
        Pylo("a", {"settings", "show"}, "", {"PYLO_SETTINGS_DIR=" + blocker.string()});
    EXPECT_EQ(unreadable.status, 3);
    EXPECT_EQ(unreadable.err, "pylo: settings show: the settings \"Pylo\" cannot be read\n");

    // No mailbox at all: the scan fails, which is more than a mail skipped.
    for (const std::string command : {"poll", "fetch"}) {
        std::vector<std::string> arguments = {command};
        if (command == "fetch") arguments.insert(arguments.end(), {"--into", root_.string()});
        const Outcome unscanned = Pylo("a", arguments, "", {"XDG_DATA_HOME=" + blocker.string()});
        EXPECT_EQ(unscanned.status, 1) << command;
        EXPECT_EQ(unscanned.out, "") << command;
        EXPECT_EQ(unscanned.err.rfind("pylo: " + command + ": the mailbox cannot be scanned: ", 0),
                  0u)
            << unscanned.err;
        EXPECT_EQ(std::count(unscanned.err.begin(), unscanned.err.end(), '\n'), 1) << unscanned.err;
    }

    const Outcome refused = Pylo("a", {"send", "--to", "not an address"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("pylo: send: the message was not sent: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("not an address"), std::string::npos) << "the reason";

    const Outcome providers = Pylo("a", {"providers"});
    EXPECT_EQ(providers.status, 0);
    EXPECT_EQ(providers.out.rfind("* Local mail\n", 0), 0u) << providers.out;
}

// pylo watch fetches what is there, then each message as it comes (the local
// Maildir wakes it through inotify, long before any polling would), and ends
// on SIGINT or SIGTERM with the code of the run and the count: a message it
// set aside rather than deleted is not fetched again by the next round.
TEST_F(PyloCommandTest, WatchFetchesMessagesAsTheyComeUntilASignal) {
    struct Case {
        const char* name;
        int signal;
        const char* what;  // --delete or --discard; none: set aside
        const char* became;
    };
    const Case cases[] = {
        {"SIGINT, --delete", SIGINT, "--delete", "  deleted from the mailbox\n"},
        {"SIGTERM, set aside", SIGTERM, nullptr, "  set aside\n"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = "FIRST-" + std::to_string(++round);
        const std::string second = "SECOND-" + std::to_string(round);
        ASSERT_EQ(Pylo("a", {"send", "--to", "b@pylo.test", "--reference", first}).status, 0);
        const fs::path inbox = root_ / ("inbox-" + std::to_string(round));
        std::vector<std::string> arguments = {"watch", "--into", inbox.string()};
        if (c.what != nullptr) arguments.push_back(c.what);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        Clock::time_point sent;
        std::chrono::milliseconds took{};
        const Outcome watch = PyloSignalled(
            "b", arguments,
            [&](const std::string& out) {
                if (Clock::now() > deadline) return true;  // it fails below
                if (out.find("  reference: " + first + "\n") == std::string::npos) return false;
                if (sent == Clock::time_point()) {
                    // Waiting by now, or about to: either way it must come.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    EXPECT_EQ(
                        Pylo("a", {"send", "--to", "b@pylo.test", "--reference", second}).status,
                        0);
                    sent = Clock::now();
                }
                if (out.find("  reference: " + second + "\n") == std::string::npos) return false;
                took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
                // One round more, woken for nothing or by the deletion.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return true;
            },
            c.signal);
        EXPECT_EQ(watch.status, 0) << watch.err;
        EXPECT_EQ(watch.err, "");
        EXPECT_LT(took, std::chrono::seconds(10)) << "woken, not polled at 60 s";
        const std::string tail = "2 messages fetched\n";
        ASSERT_GE(watch.out.size(), tail.size()) << watch.out;
        EXPECT_EQ(watch.out.substr(watch.out.size() - tail.size()), tail) << watch.out;
        EXPECT_EQ(watch.out.find("message 3\n"), std::string::npos) << "fetched again";
        const std::size_t at = watch.out.find("message 2\n");
        ASSERT_NE(at, std::string::npos) << watch.out;
        EXPECT_NE(watch.out.find("  reference: " + second + "\n", at), std::string::npos);
        EXPECT_NE(watch.out.find(c.became, at), std::string::npos) << watch.out;
        // Either way, neither comes to a fetch again; what was set aside is
        // still in the mailbox.
        const Outcome poll = Pylo("b", {"poll"});
        EXPECT_EQ(poll.out.find(first) != std::string::npos, c.what == nullptr) << poll.out;
        if (c.what == nullptr) Pylo("b", {"fetch", "--into", inbox.string(), "--delete"});
    }
}

// --limit and --for end a watch by themselves, with the run's exit code: 0,
// or 1 when a scan failed (it was tried again meanwhile, each failure named).
TEST_F(PyloCommandTest, WatchEndsAfterItsLimitOrItsTime) {
    for (const char* reference : {"ONE", "TWO"}) {
        ASSERT_EQ(Pylo("a", {"send", "--to", "b@pylo.test", "--reference", reference}).status, 0);
    }
    const Outcome limited = Pylo("b", {"watch", "--into", root_.string(), "--limit", "1"});
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(limited.out.substr(limited.out.size() - 18), "1 message fetched\n") << limited.out;

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const Outcome timed =
        Pylo("b", {"watch", "--into", root_.string(), "--for", "1", "--data", "NOTHING-LIKE-IT"});
    EXPECT_EQ(timed.status, 0) << timed.err;
    EXPECT_EQ(timed.out, "0 messages fetched\n");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));

    const fs::path blocker = root_ / "blocker";
    std::ofstream(blocker) << "not a directory";
    const Outcome failing = Pylo("b", {"watch", "--into", root_.string(), "--for", "1"}, "",
                                 {"XDG_DATA_HOME=" + blocker.string()});
    EXPECT_EQ(failing.status, 1);
    EXPECT_EQ(failing.out, "0 messages fetched\n");
    EXPECT_EQ(failing.err.rfind("pylo: watch: the mailbox cannot be scanned: ", 0), 0u)
        << failing.err;
}

}  // namespace

namespace {

// Installation who's own providers file holds entries.
void WriteProviders(const fs::path& root, const std::string& who, const std::string& entries) {
    fs::create_directories(root / who / "settings");
    std::ofstream(root / who / "settings" / "providers.conf") << entries;
}

mode_t Mode(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A server that takes the connection and never says a word: the login test
// waits for the greeting until the provider's timeout. Meanwhile the
// terminal says what it waits for; the line is gone before the error.
TEST_F(PyloCommandTest, ALoginTestThatWaitsSaysForWhatAndClearsTheLineBeforeItsError) {
    pylo::testing_support::LoopbackServer silent(pylo::testing_support::LoopbackServer::Silent());
    ASSERT_NE(silent.Port(), 0);
    const std::string store = "imap://127.0.0.1:" + std::to_string(silent.Port());
    WriteProviders(root_, "a",
                   "[Silent]\nstore = " + store + "\ntransport = smtp://127.0.0.1:" +
                       std::to_string(silent.Port()) + "\nneed-login = no\ntimeout = 2\n");

    const Outcome login = PyloOnTerminal("a", {"login-test", "--provider", "Silent"});
    EXPECT_EQ(login.status, 1);
    const std::string progress = "\r\033[Klogging on to " + store + "...";
    const std::string error = "pylo: login-test: the login to \"Silent\" failed: ";
    EXPECT_EQ(login.err.rfind(progress + "\r\033[K" + error, 0), 0u) << login.err;
    EXPECT_EQ(std::count(login.err.begin(), login.err.end(), '\n'), 1) << login.err;
    EXPECT_EQ(login.err.back(), '\n') << "nothing after the error: " << login.err;
    EXPECT_EQ(login.err.find("mails"), std::string::npos) << login.err;

    // Not on a terminal: the error alone.
    const Outcome plain = Pylo("a", {"login-test", "--provider", "Silent"});
    EXPECT_EQ(plain.err.rfind(error, 0), 0u) << plain.err;
}

// A failure the user can fix from the command line says how.
TEST_F(PyloCommandTest, AMissingLoginOrPasswordNamesTheSettingsThatGiveIt) {
    // Nothing listens on port 1: every case fails before connecting.
    WriteProviders(root_, "a",
                   "[Office]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n\n"
                   "[Shared]\nstore = imap://127.0.0.1:1\ntransport = smtp://127.0.0.1:1\n"
                   "login = shared@pylo.test\n");
    struct Case {
        std::vector<std::string> settings;  // given to settings set first
        std::vector<std::string> command;
        const char* reason;
        const char* advice;
    };
    const Case cases[] = {
        {{"--provider", "Office"},
         {"login-test"},
         "no login name is given",
         "; give one with: pylo settings set --explicit-login yes --user NAME --ask-password\n"},
        {{"--provider", "Office"},
         {"poll"},
         "no login name is given",
         "; give one with: pylo settings set --explicit-login yes --user NAME --ask-password\n"},
        {{"--provider", "Shared"},
         {"login-test"},
         "no password is given",
         "; log on with a password: pylo settings set --explicit-login yes --user NAME "
         "--ask-password\n"},
        {{"--provider", "Office", "--explicit-login", "yes", "--user", "bob"},
         {"login-test"},
         "no password is given",
         "; store it with: pylo settings set --ask-password (or --password-stdin)\n"},
    };
    for (const Case& c : cases) {
        fs::remove_all(root_ / "a" / "settings" / "settings.conf");
        std::vector<std::string> set = {"settings", "set"};
        set.insert(set.end(), c.settings.begin(), c.settings.end());
        ASSERT_EQ(Pylo("a", set).status, 0);
        const Outcome run = Pylo("a", c.command);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        const std::string advice = c.advice;
        ASSERT_GE(run.err.size(), advice.size()) << run.err;
        EXPECT_EQ(run.err.substr(run.err.size() - advice.size()), advice) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST_F(PyloCommandTest, FetchMakesAMissingDirectoryForItselfAlone) {
    ASSERT_EQ(Pylo("a", {"send", "--to", "b@pylo.test", "--text", "x"}).status, 0);
    const fs::path into = root_ / "new" / "inbox";
    const Outcome fetch = Pylo("b", {"fetch", "--into", into.string()});
    ASSERT_EQ(fetch.status, 0) << fetch.err;
    EXPECT_NE(fetch.out.find("1 message fetched"), std::string::npos) << fetch.out;
    EXPECT_EQ(Mode(root_ / "new"), 0700u);
    EXPECT_EQ(Mode(into), 0700u);

    // A directory that is there keeps its mode.
    fs::permissions(into, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_EQ(Pylo("b", {"fetch", "--into", into.string()}).status, 0);
    EXPECT_EQ(Mode(into), 0750u);
}

// What a monitoring check gets from pylo status: the state of the last
// published scan as exit code and text, or as JSON.
TEST_F(PyloCommandTest, StatusTellsAMonitoringCheckHowThePollingGoes) {
    const Outcome none = Pylo("a", {"status"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "state:          critical: no status was published for \"Pylo\"\n");

    // A poll publishes its scan.
    ASSERT_EQ(Pylo("a", {"poll"}).status, 0);
    const Outcome polled = Pylo("a", {"status"});
    EXPECT_EQ(polled.status, 0) << polled.out << polled.err;
    EXPECT_NE(polled.out.find("state:          ok: the last scan succeeded\n"), std::string::npos)
        << polled.out;
    EXPECT_NE(polled.out.find("pending:        0\n"), std::string::npos) << polled.out;
    const Outcome json = Pylo("a", {"status", "--json"});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out.rfind("{\"sub_key\":\"Pylo\",\"state\":\"ok\",", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"last_error\":null,\"pending\":0,\"discarded\":0,"),
              std::string::npos)
        << json.out;

    // Published states of a host, against the instant of the check.
    const long long now =
        621355968000000000LL + static_cast<long long>(::time(nullptr)) * 10000000LL;
    const auto Ago = [now](long long seconds) {
        return std::to_string(now - seconds * 10000000LL);
    };
    // says: what the state's line holds after the state.
    const struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> options;
        int status;
        const char* state;
        const char* says;
    } cases[] = {
        {"a success 1 min ago, every 60 s",
         "check-time=60\nscan-outcome=1\nlast-success=" + Ago(60),
         {},
         0,
         "ok",
         "the last scan succeeded"},
        {"the last scan failed",
         "check-time=60\nscan-outcome=2\nlast-success=" + Ago(100),
         {},
         1,
         "warning",
         "the last scan failed"},
        {"no success for 4 intervals",
         "check-time=60\nscan-outcome=2\nlast-success=" + Ago(240),
         {},
         2,
         "critical",
         ", more than 180 s"},
        {"--intervals widens the limit",
         "check-time=60\nscan-outcome=1\nlast-success=" + Ago(240),
         {"--intervals", "5"},
         0,
         "ok",
         "succeeded"},
        {"--max-age narrows it",
         "check-time=60\nscan-outcome=1\nlast-success=" + Ago(30),
         {"--max-age", "20"},
         2,
         "critical",
         ", more than 20 s"},
        {"no periodic scan: any success",
         "scan-outcome=1\nlast-success=" + Ago(999999),
         {},
         0,
         "ok",
         "succeeded"},
        {"never a success",
         "check-time=60\nscan-outcome=2\nscan-error=refused",
         {},
         2,
         "critical",
         "no scan has succeeded\n"},
    };
    const fs::path file = root_ / "mail-root" / "pylo" / "status" / "pylo.status";
    for (const Case& c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file;
        std::vector<std::string> arguments = {"status"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome run = Pylo("a", arguments);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
        EXPECT_EQ(run.out.rfind(std::string("state:          ") + c.state + ": ", 0), 0u)
            << c.name << "\n"
            << run.out;
        EXPECT_LE(run.out.find(c.says), run.out.find('\n')) << c.name << "\n" << run.out;
    }

    // A server's words reach the JSON as a string, whatever they hold.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "scan-outcome=2\nlast-error=said \"no\" \\ \x1B[2J\xE9\nlast-error-time=" << Ago(1);
    const Outcome quoted = Pylo("a", {"status", "--json"});
    EXPECT_NE(
        quoted.out.find("\"last_error\":{\"text\":\"said \\\"no\\\" \\\\ \\u001b[2J\xC3\xA9\","),
        std::string::npos)
        << quoted.out;
    const Outcome shown = Pylo("a", {"status"});
    EXPECT_EQ(shown.out.find('\x1B'), std::string::npos) << "no escape reaches the terminal";
    EXPECT_EQ(shown.out.find("stalled parts:"), std::string::npos) << "none stalled: no line";

    // Mails sent in parts that stalled: a line of their own, and in the JSON.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "scan-outcome=1\nlast-success=" << Ago(1)
        << "\nstalled=2\nstalled-note=\"orders\", 3 of 9 parts, since 2026-12-01\n";
    const Outcome stalled = Pylo("a", {"status"});
    EXPECT_NE(stalled.out.find("stalled parts:  2 mails sent in parts, incomplete: \"orders\", 3 "
                               "of 9 parts, since 2026-12-01\n"),
              std::string::npos)
        << stalled.out;
    const Outcome stalledJson = Pylo("a", {"status", "--json"});
    EXPECT_NE(stalledJson.out.find("\"stalled\":{\"count\":2,\"oldest\":\"\\\"orders\\\", 3 of "
                                   "9 parts, since 2026-12-01\"}"),
              std::string::npos)
        << stalledJson.out;

    fs::remove(file);
    fs::create_directory(file);
    const Outcome unreadable = Pylo("a", {"status"});
    EXPECT_EQ(unreadable.status, 3);
    EXPECT_NE(unreadable.err.find("the status file"), std::string::npos) << unreadable.err;
    EXPECT_EQ(Pylo("a", {"status", "--intervals", "0"}).status, 2) << "a usage error";
}

// What docs/pylo-command.md says of the options is what the parser takes:
// each option written there (`--name` or `--name VALUE`) is declared so by
// each command of its section that takes options, with the same value name,
// as that command's --help lists it; and the command takes it so.
TEST_F(PyloCommandTest, TheDocumentedOptionsAreTheCommandsOwn) {
    // The options a command's help lists: name, and value name or "".
    auto Declared = [this](const std::vector<std::string>& command) {
        std::vector<std::string> arguments = command;
        arguments.push_back("--help");
        std::istringstream help(Pylo("a", arguments).out);
        std::map<std::string, std::string> options;
        for (std::string line; std::getline(help, line);) {
            if (line.rfind("  --", 0) != 0) continue;
            const std::string head = line.substr(2, line.find("  ", 2) - 2);
            const std::size_t blank = head.find(' ');
            options[head.substr(2, blank == std::string::npos ? blank : blank - 2)] =
                blank == std::string::npos ? "" : head.substr(blank + 1);
        }
        return options;
    };
    std::ifstream doc(PYLO_COMMAND_DOC);
    ASSERT_TRUE(doc) << PYLO_COMMAND_DOC;
    // The sections: the identity options before "## Commands", then one
    // section per "### " heading, for the commands written in it.
    std::vector<std::vector<std::string>> commands = {{}};
    int checked = 0;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## Commands", 0) == 0 || line.rfind("## Output", 0) == 0) commands.clear();
        std::vector<std::string> spans;
        for (std::size_t at = line.find('`'); at != std::string::npos;) {
            const std::size_t end = line.find('`', at + 1);
            if (end == std::string::npos) break;
            spans.push_back(line.substr(at + 1, end - at - 1));
            at = line.find('`', end + 1);
        }
        if (line.rfind("### ", 0) == 0) {
            commands.clear();
            for (const std::string& span : spans) {
                std::istringstream words(span);
                std::string first, second;
                words >> first >> second;
                std::vector<std::string> command = {first};
                if (first == "settings" || first == "keys") command.push_back(second);
                if (second == "partner") {
                    std::string third;
                    words >> third;
                    command.push_back(third);
                }
                if (!Declared(command).empty()) commands.push_back(command);
            }
            continue;
        }
        for (const std::string& span : spans) {
            if (span.rfind("--", 0) != 0) continue;
            std::istringstream words(span);
            std::string name, value, more;
            words >> name >> value >> more;
            EXPECT_EQ(more, "") << "one option per span: " << span;
            for (const std::vector<std::string>& command : commands) {
                const std::string where =
                    (command.empty() ? "pylo" : command.front()) + ": " + span;
                const std::map<std::string, std::string> options = Declared(command);
                const auto found = options.find(name.substr(2));
                ASSERT_NE(found, options.end()) << where;
                EXPECT_EQ(found->second, value) << where;
                // A value option written bare would take "--help" as its
                // value, and the command would run.
                if (found->second != value) continue;
                // The parser takes the option as written.
                std::vector<std::string> arguments = command;
                arguments.push_back(name);
                if (!value.empty()) arguments.push_back(value);
                arguments.push_back("--help");
                const Outcome run = Pylo("a", arguments);
                EXPECT_EQ(run.status, 0) << where << ": " << run.err;
                EXPECT_EQ(run.out.rfind("usage: pylo", 0), 0u) << where;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
