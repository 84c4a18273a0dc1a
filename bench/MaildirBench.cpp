// The Maildir store's walk over a large inbox against a plain loop.
//
// A Maildir of 10,000 small mails (half in new/, half read in cur/) is made
// in a temporary directory, removed at the end. The subjects are the store's
// List with headers, and its List without headers followed by FetchHeader of
// every mail; the baseline is the plainest loop that does the same reading:
// readdir over both folders, then, per file, openat, read in 4 KiB steps
// until the empty line, keep the header in a string, close. Both run on a
// warm page cache, so the figures are the cost of the system calls and of
// the work around them. Times are CPU times per whole walk; the table gives
// subject / baseline, with the store's target of at most 2.
//
// As foundation_bench: every --benchmark_* flag works and overrides the
// defaults set in main(); the program always exits 0.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "bench/BenchmarkRatios.h"
#include "foundation/Chaine.h"
#include "platform/tesmo/local/MaildirStore.h"
#include "platform/tesmo/providers/MapiManager.h"

namespace {

using pylo::Chaine;

constexpr int kMails = 10000;
constexpr const char* kAddress = "bench@example.org";

struct Inbox {
    std::string root;     // the temporary directory
    std::string maildir;  // its Maildir, ending in "/"
    EMapi::MapiManager provider;
};

std::string SmallMail(int i) {
    std::string mail =
        "Return-Path: <sender@example.org>\n"
        "Received: from client.example.org by mail.example.org with ESMTP id " +
        std::to_string(i) + "\n";
    mail += "Message-ID: <" + std::to_string(i) + ".bench@example.org>\n";
    mail += "Date: Mon, 4 Mar 2024 10:00:00 +0100\n";
    mail += "From: Sender <sender@example.org>\nTo: bench@example.org\n";
    mail += "Subject: message number " + std::to_string(i) + "\n";
    mail += "MIME-Version: 1.0\nContent-Type: text/plain; charset=windows-1252\n\n";
    for (int line = 0; line < 8; ++line)
        mail += "The body of the mail, which the header walk never reads.\n";
    return mail;
}

Inbox& TheInbox() {
    static Inbox inbox = [] {
        Inbox made;
        std::string pattern =
            std::filesystem::temp_directory_path().string() + "/maildir-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        made.root = pattern;
        made.maildir = made.root + "/" + kAddress + "/";
        for (const char* folder : {"cur", "new", "tmp"})
            std::filesystem::create_directories(made.maildir + folder);
        for (int i = 0; i < kMails; ++i) {
            const std::string unique = std::to_string(1700000000 + i) + ".M" +
                                       std::to_string(i % 1000000) + "P4242Q" + std::to_string(i) +
                                       ".bench.example.org";
            const std::string path =
                made.maildir + (i % 2 == 0 ? "new/" + unique : "cur/" + unique + ":2,S");
            std::ofstream(path, std::ios::binary) << SmallMail(i);
        }
        if (!made.provider.SetStore(Chaine(("maildir://" + made.root).c_str()))) std::abort();
        return made;
    }();
    return inbox;
}

void StoreListWithHeaders(benchmark::State& state) {
    Inbox& inbox = TheInbox();
    EMapi::MaildirStore store;
    Chaine error;
    if (!store.Open(inbox.provider, EMapi::MailCredentials{}, kAddress, inbox.root, error)) {
        state.SkipWithError(error.Text());
        return;
    }
    std::vector<EMapi::StoreEntry> entries;
    for (auto _ : state) {
        if (!store.List(entries, true, error) || entries.size() != kMails) {
            state.SkipWithError("the listing is incomplete");
            break;
        }
        benchmark::DoNotOptimize(entries.data());
    }
}

void StoreListThenFetchHeaders(benchmark::State& state) {
    Inbox& inbox = TheInbox();
    EMapi::MaildirStore store;
    Chaine error;
    if (!store.Open(inbox.provider, EMapi::MailCredentials{}, kAddress, inbox.root, error)) {
        state.SkipWithError(error.Text());
        return;
    }
    std::vector<EMapi::StoreEntry> entries;
    std::vector<std::string> headers(kMails);
    for (auto _ : state) {
        if (!store.List(entries, false, error) || entries.size() != kMails) {
            state.SkipWithError("the listing is incomplete");
            break;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!store.FetchHeader(entries[i].id, headers[i], error)) {
                state.SkipWithError(error.Text());
                return;
            }
        }
        benchmark::DoNotOptimize(headers.data());
    }
}

// The plain loop: what the store's walk is held against.
void PlainHeaderLoop(benchmark::State& state) {
    Inbox& inbox = TheInbox();
    std::vector<std::string> headers;
    std::vector<std::string> names;
    char buffer[4096];
    for (auto _ : state) {
        headers.clear();
        for (const char* folder : {"new", "cur"}) {
            const int folderFd =
                open((inbox.maildir + folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* dir = fdopendir(folderFd);
            names.clear();
            while (const dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
            for (const std::string& name : names) {
                const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC);
                std::string header;
                for (;;) {
                    const ssize_t got = read(fd, buffer, sizeof buffer);
                    if (got <= 0) break;
                    header.append(buffer, static_cast<std::size_t>(got));
                    const std::size_t end = header.find("\n\n");
                    if (end != std::string::npos) {
                        header.resize(end + 1);
                        break;
                    }
                }
                close(fd);
                headers.push_back(std::move(header));
            }
            closedir(dir);
        }
        if (headers.size() != kMails) {
            state.SkipWithError("the plain loop missed mails");
            break;
        }
        benchmark::DoNotOptimize(headers.data());
    }
}

// --- the pairs of the ratio table -----------------------------------------

const std::vector<pylo::bench::RatioPair>& Pairs() {
    static const std::vector<pylo::bench::RatioPair> pairs = {
        {"List with headers, 10,000 mails vs plain loop", "MaildirStore/ListWithHeaders",
         "PlainLoop/OpenReadHeader", 2.0},
        {"List + FetchHeader each, 10,000 mails vs plain loop", "MaildirStore/ListThenFetchHeader",
         "PlainLoop/OpenReadHeader", 2.0},
    };
    return pairs;
}

void RegisterAll() {
    benchmark::RegisterBenchmark("MaildirStore/ListWithHeaders", StoreListWithHeaders)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("MaildirStore/ListThenFetchHeader", StoreListThenFetchHeaders)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PlainLoop/OpenReadHeader", PlainHeaderLoop)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    RegisterAll();
    const int status = pylo::bench::RunWithRatioTable(argc, argv, Pairs(), "0.2", "ms", 1e6);
    std::error_code error;
    std::filesystem::remove_all(TheInbox().root, error);
    return status;
}
