/*
 * Plans a two-peer mail exchange from a seed, runs it with child processes and checks their
 * reports against the same plan made again. MakeOrders and MakeReply produce specs, and FileBytes
 * turns a file spec into contents, so both sides can compute what a message holds instead of
 * passing it around. ReportLine and ParseReport are the two ends of the text format a peer reports
 * in, and ExchangeWorld::Run returns its output as parsed records. RunExchange ties these together
 * in a fixed order: setup of both peers, orders, answers, survey of the refused orders, then a
 * search of the peers' files for secrets.
 */
#include "tests/manager/ExchangeTesting.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestRandom.h"
#include "tests/support/TestSeeds.h"

namespace pylo::exchange_testing {

namespace {

using pylo::testing_support::Random;

// Folds ASCII letters only, whatever the locale; a byte such as \xE9 passes through unchanged.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// Pads to at least four digits: 7 gives "0007", while 12345 stays "12345", so numbers past 9999
// remain distinct. Sixteen characters hold any 32-bit int with its sign and the terminator.
std::string Number(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", n);
    return text;
}

// The SplitMix64 step. Each operation can be undone modulo 2^64, so different inputs give
// different outputs, and neighbouring inputs give seeds that look unrelated.
std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Hashes one byte at a time, starting from the FNV-1a offset basis, which is also the result for
// an empty string. The cast to unsigned char matters: a sign-extended \xE9 would flip the upper
// bits of the hash and make the result depend on the platform's char.
std::uint64_t Fnv(const std::string& bytes) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Mostly small files, some of tens of kilobytes, a few near 200 KB.
std::size_t FileSize(Random& random) {
    // With draws from 0 to n - 1, buckets 0 to 59 give 200 to 3999 bytes, 60 to 93 give 4000 to
    // 49999, and the last six give 100000 to 200000.
    const std::uint32_t bucket = random.Below(100);
    if (bucket < 60) return 200 + random.Below(3800);
    if (bucket < 94) return 4000 + random.Below(46000);
    return 100000 + random.Below(100001);
}

}  // namespace

// One generator feeds every choice, so adding, dropping or reordering a draw changes the rest of
// the plan for that seed. The sending peer and the test must therefore build their orders with the
// same code and the same seed, count, tag and receiver.
std::vector<MessageSpec> MakeOrders(std::uint64_t seed, int count, const std::string& tag,
                                    const Installation& receiver) {
    Random random(seed);
    // Every accepted value passes its test without regard to case, "" through
    // "#"; every refused one fails it by a little: a blank, a letter, a ";"
    // inside the field, the "#" itself.
    const std::string acceptedData[] = {"ORDER", "order", "Invoice", ""};
    // Each value is close to a criterion but matches none. "STOCK" apart, they catch a comparison
    // that trims blanks, accepts a prefix or takes the criteria list as a plain string.
    const std::string refusedData[] = {"STOCK", "ORDER ", "ORDER;invoice",
                                       "#",     "ORDERS", " invoice"};
    const std::string acceptedFolders[] = {receiver.folder, Lower(receiver.folder)};
    // These count as refused only while the receiver's folder is neither empty nor "OTHER" in any
    // case. The last two catch a comparison that ignores trailing blanks or accepts a partial
    // match.
    const std::string refusedFolders[] = {"OTHER", "", receiver.folder + " ",
                                          "x" + receiver.folder};
    const std::string acceptedApps[] = {receiver.app, Lower(receiver.app)};
    // Holds under a similar condition: the receiver's application must be neither empty nor
    // "COMPTA".
    const std::string refusedApps[] = {"COMPTA", "", receiver.app + "2"};
    const std::string sites[] = {receiver.site, "", "Head office"};
    // Three of the seven entries are empty, so plain references stay common. The others put
    // blanks, "/", "=", ";" and a non-ASCII byte into the reference, which has to survive both the
    // mail and the report.
    const std::string suffixes[] = {"", "", "", " (copy)", "/2024", "=x;y", " caf\xE9"};
    const std::uint32_t versions[] = {0, 1, 2, 7};
    // One message in six has no file and half have exactly one. The switch on k below names files
    // up to the maximum of three.
    const int fileCounts[] = {0, 1, 1, 1, 2, 3};

    std::vector<MessageSpec> orders;
    for (int i = 0; i < count; ++i) {
        MessageSpec spec;
        // The index makes base unique within the run, so two orders cannot share a reference
        // whatever suffixes they draw. File names use base too, which keeps the "/" of a suffix
        // out of them.
        const std::string base = tag + "-" + Number(i);
        spec.reference = base + random.Pick(suffixes);
        const std::uint32_t kind = random.Below(10);
        // Kinds 0 to 5 are accepted, 6 and 7 fail on data, 8 on the folder and 9 on the
        // application.
        spec.refusal = kind < 6 ? "" : kind < 8 ? "data" : kind < 9 ? "folder" : "app";
        // Only the field named by refusal comes from a refused list; the other two are drawn from
        // accepted values. A wrongly accepted order thus points at a single test.
        spec.data = spec.refusal == "data" ? random.Pick(refusedData) : random.Pick(acceptedData);
        spec.folder =
            spec.refusal == "folder" ? random.Pick(refusedFolders) : random.Pick(acceptedFolders);
        spec.app = spec.refusal == "app" ? random.Pick(refusedApps) : random.Pick(acceptedApps);
        spec.site = random.Pick(sites);
        spec.version = random.Pick(versions);
        spec.subject = "Order " + spec.reference + (random.OneIn(4) ? " \xE9t\xE9" : "");
        // The second line begins with a dot, which SMTP has to escape, and the third with "From ",
        // which mbox storage may quote. The last line has no line ending, so one added on the way
        // shows up as a difference.
        spec.body = "Order " + spec.reference + "\r\n. a line that starts with a dot\r\n" +
                    "From the sales office\r\nlast line";
        const int files = random.Pick(fileCounts);
        for (int k = 0; k < files; ++k) {
            FileSpec file;
            file.size = FileSize(random);
            file.binary = random.OneIn(2);
            // Gives every file its own seed: sixteen slots are set aside per order, so file 1 of
            // order 2 uses seed * 1000003 + 33 before mixing. More than sixteen files in an order
            // would run into the slots of the next one.
            file.seed = Mix(seed * 1000003u + static_cast<std::uint64_t>(i) * 16u +
                            static_cast<std::uint64_t>(k));
            switch (k) {
                case 0:
                    file.name = base + (file.binary ? ".bin" : ".txt");
                    break;
                case 1:
                    file.name = "price list " + base + ".csv";
                    break;
                default:
                    file.name = "annexe " + base + " \xE9t\xE9.dat";
                    break;
            }
            spec.files.push_back(file);
        }
        orders.push_back(spec);
    }
    return orders;
}

// Depends on its arguments alone and on no running generator. B answers orders in whatever order
// they arrive, and the test can still rebuild any single answer from the order's reference.
MessageSpec MakeReply(std::uint64_t seed, const std::string& reference, const Installation& to) {
    const std::uint64_t hash = Mix(seed ^ Fnv(reference));
    MessageSpec spec;
    spec.reference = "RE:" + reference;
    spec.data = kReplyData;
    spec.subject = "Re: Order " + reference;
    spec.body = "Received " + reference;
    spec.folder = to.folder;
    spec.app = to.app;
    spec.site = to.site;
    spec.version = 1;
    FileSpec file;
    // Takes eight digits of a checksum instead of the reference itself, which may hold "/" or
    // other characters awkward in a file name.
    file.name = "ack " + Checksum(reference).substr(0, 8) + ".txt";
    // Sizes run from 300 to 20299 bytes.
    file.size = 300 + hash % 20000;
    file.binary = (hash >> 20) % 2 == 0;
    file.seed = hash;
    spec.files.push_back(file);
    return spec;
}

// Takes raw engine values and reduces them with %, because the C++ standard fixes the output of
// mt19937_64 but not that of its distributions. Both peers and the test thus get identical bytes;
// changing the number or order of the engine calls changes every file.
std::string FileBytes(const FileSpec& file) {
    std::mt19937_64 engine(file.seed);
    std::string bytes;
    // The extra 80 bytes cover the overshoot of a binary word or a short text line, at most 5 + 69
    // + 2 = 76 bytes. A long last line merely makes the string grow.
    bytes.reserve(file.size + 80);
    if (file.binary) {
        while (bytes.size() < file.size) {
            const std::uint64_t word = engine();
            // Shifts bytes out lowest first, so the result does not depend on the machine's byte
            // order.
            for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<char>(word >> (8 * b)));
        }
    } else {
        // Lines of either ending, some of them what SMTP and mbox treat
        // specially, some long.
        static const char* const kStarts[] = {"", "", "", ".", "From ", "..", " "};
        while (bytes.size() < file.size) {
            bytes += kStarts[engine() % 7];
            // About one line in eight has 200 to 999 characters after its start, the others 0 to
            // 69.
            const std::size_t length = engine() % 8 == 0 ? 200 + engine() % 800 : engine() % 70;
            for (std::size_t n = 0; n < length; ++n)
                bytes.push_back(static_cast<char>(' ' + engine() % 95));
            bytes += engine() % 3 == 0 ? "\n" : "\r\n";
        }
    }
    // Both loops stop at or past the size, and this cuts the excess: a binary file of 10 bytes is
    // made as 16 and trimmed. A text file may therefore end in the middle of a line, or between
    // "\r" and "\n".
    bytes.resize(file.size);
    return bytes;
}

// Zero padding keeps the length at 16 whatever the hash, so MakeReply can take the first eight
// digits and FileList items keep a fixed form.
std::string Checksum(const std::string& bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Fnv(bytes)));
    return text;
}

// --- the report --------------------------------------------------------------

std::string Encode(const std::string& value) {
    // Blanks and line breaks must be escaped because ParseReport splits on them. Escaping "%",
    // "=", "," and ":" as well keeps the field and list separators unambiguous: "a=b c" becomes
    // "a%3Db%20c".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and would
        // index outside kHex. \xE9 becomes "%E9".
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '@' || c == '/') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string Decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" with fewer than two characters after it is copied as it stands. Otherwise those
        // two must be hexadecimal digits, as Encode writes them.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Only values are encoded, so a kind or key must hold no blank and no "=". The kind "got" with ref
// "T-0001 (copy)" gives "got ref=T-0001%20%28copy%29" and a line feed.
std::string ReportLine(const std::string& kind, const Fields& fields) {
    std::string line = kind;
    for (const auto& [key, value] : fields) line += " " + key + "=" + Encode(value);
    return line + "\n";
}

std::vector<Record> ParseReport(const std::string& output) {
    std::vector<Record> records;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        // Drops blank lines and lines whose first word holds "=". Any other line becomes a record,
        // stray text included, which is why callers select by kind with OfKind.
        if (!(words >> word) || word.find('=') != std::string::npos) continue;
        Record record;
        record[""] = word;
        while (words >> word) {
            // The first "=" ends the key. A word without one is ignored, and a key given twice
            // keeps its last value.
            const std::size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            record[word.substr(0, eq)] = Decode(word.substr(eq + 1));
        }
        records.push_back(record);
    }
    return records;
}

// Copies the matches in their original order, which RunExchange relies on when it pairs records
// with orders by position. at("") throws for a record without a kind; ParseReport always sets one.
std::vector<Record> OfKind(const std::vector<Record>& records, const std::string& kind) {
    std::vector<Record> found;
    for (const Record& record : records) {
        if (record.at("") == kind) found.push_back(record);
    }
    return found;
}

// Keeps the order of the files, so comparing two lists also compares their order. A file "a b.txt"
// of 3 bytes gives "a%20b.txt:3:" and its checksum; no files give an empty string.
std::string FileList(const std::vector<std::pair<std::string, std::string>>& namesAndBytes) {
    std::string list;
    for (const auto& [name, bytes] : namesAndBytes) {
        list += (list.empty() ? "" : ",") + Encode(name) + ":" + std::to_string(bytes.size()) +
                ":" + Checksum(bytes);
    }
    return list;
}

// --- the world ---------------------------------------------------------------

ExchangeWorld::ExchangeWorld(std::string peerProgram) : program_(std::move(peerProgram)) {
    // A relative TMPDIR is passed over in favour of /tmp, since the peers are handed paths built
    // on this root and those must not depend on a working directory.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/pylo-exchange-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable buffer. On failure root_ stays empty,
    // so a test should check Root() before it calls AddPeer, which builds its paths on it.
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
}

ExchangeWorld::~ExchangeWorld() {
    std::error_code ignored;
    // The error_code overload reports a failed removal in ignored instead of throwing out of the
    // destructor.
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

// The label becomes a directory name, so it must be a single path component and unique in the
// world: a repeated one makes mkdir fail and the test with it. setup, secrets and keepConnected
// are left for the caller to fill in.
Peer ExchangeWorld::AddPeer(const std::string& label, const Installation& who,
                            const std::string& providers) {
    Peer peer;
    peer.label = label;
    peer.who = who;
    peer.root = root_ + "/" + label;
    // The empty entry makes the peer's root and has to come first, as mkdir creates one level at a
    // time.
    for (const char* sub :
         {"", "/settings", "/keys", "/tmp", "/data", "/config", "/home", "/skin", "/outbox"}) {
        EXPECT_EQ(::mkdir((peer.root + sub).c_str(), 0700), 0) << peer.root << sub;
    }
    // The temporary stream is closed at the end of the statement, so the providers are written out
    // before a peer can start.
    std::ofstream(peer.SettingsDir() + "/providers.conf", std::ios::binary) << providers;
    return peer;
}

// Works on locals and reads the members only, which is what lets two threads call it together.
// AddEnvironment changes environment_, so its calls belong before the runs.
ExchangeWorld::Result ExchangeWorld::Run(const Peer& peer,
                                         const std::vector<std::string>& arguments) const {
    // Each directory variable points below this peer's root, so two peers side by side do not
    // share settings, keys or temporary files, nor touch those of the user running the test.
    std::vector<std::string> environment = {"PYLO_SETTINGS_DIR=" + peer.SettingsDir(),
                                            "PYLO_KEY_DIR=" + peer.root + "/keys",
                                            "TMPDIR=" + peer.TempDir(),
                                            "XDG_DATA_HOME=" + peer.root + "/data",
                                            "XDG_CONFIG_HOME=" + peer.root + "/config",
                                            "HOME=" + peer.root + "/home",
                                            "cdSkin=" + peer.root + "/skin",
                                            "PATH=/usr/bin:/bin"};
    // The child gets just the list built here, so sanitizer options and the library path have to
    // be carried over by hand. Unset ones are left out, not passed as empty.
    for (const char* name :
         {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(name + ("=" + std::string(value)));
    }
    environment.insert(environment.end(), environment_.begin(), environment_.end());
    // The identity options go after the caller's arguments, so the subcommand stays first.
    std::vector<std::string> all = arguments;
    for (const auto& [option, value] : {std::pair{"--app", peer.who.app},
                                        {"--site", peer.who.site},
                                        {"--folder", peer.who.folder}}) {
        all.push_back(option);
        all.push_back(value);
    }
    const testing_support::ChildResult child =
        testing_support::RunProgram(program_, all, STDOUT_FILENO, &environment);
    Result result;
    result.status = child.status;
    result.output = child.output;
    // The raw output is kept beside the records, for failure messages and for the search for
    // secrets in ExpectCleanRun.
    result.records = ParseReport(child.output);
    return result;
}

// --- the scenario ------------------------------------------------------------

namespace {

// A missing field reads as an empty one, so the checks cannot tell the two apart.
std::string Field(const Record& record, const std::string& key) {
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

// Encoding keeps line breaks and non-ASCII bytes visible in a failure message; the quotes make an
// empty value show.
std::string Show(const std::string& text) {
    return "\"" + Encode(text) + "\"";
}

// What differs between a fetched message and what was sent, empty when
// nothing does.
std::string Differences(const Record& got, const MessageSpec& spec, const Installation& sender,
                        const Installation& receiver) {
    std::string diff;
    // Appends each mismatch and carries on, so one failure line lists every field that differs.
    auto expect = [&](const char* key, const std::string& wanted) {
        if (Field(got, key) != wanted)
            diff += std::string(" ") + key + "=" + Show(Field(got, key)) + " not " + Show(wanted);
    };
    expect("data", spec.data);
    expect("subject", spec.subject);
    expect("body", spec.body);
    expect("version", std::to_string(spec.version));
    // The sender as the sending process published it, its address the
    // mail's originator.
    expect("sname", sender.name);
    expect("saddress", sender.address);
    expect("ssite", sender.site);
    expect("sapp", sender.app);
    expect("sfolder", sender.folder);
    // The recipient as sent, under the identity it was received with; an
    // empty site is the receiving process's.
    expect("rname", receiver.name);
    expect("raddress", receiver.address);
    expect("rsite", spec.site.empty() ? receiver.site : spec.site);
    expect("rapp", spec.app);
    expect("rfolder", spec.folder);
    std::vector<std::pair<std::string, std::string>> files;
    // Contents are made again from the seeds and compared by name, size and checksum, so a report
    // need not carry the bytes.
    for (const FileSpec& file : spec.files) files.emplace_back(file.name, FileBytes(file));
    expect("files", FileList(files));
    return diff;
}

// Checks that every message of records (of kind) is one of expected, seen
// once, as its spec says; returns the references in the order seen.
std::vector<std::string> CheckFetched(const std::vector<Record>& records,
                                      const std::map<std::string, const MessageSpec*>& expected,
                                      const Installation& sender, const Installation& receiver) {
    std::vector<std::string> order;
    std::map<std::string, int> times;
    std::vector<std::string> problems;
    for (const Record& got : records) {
        const std::string ref = Field(got, "ref");
        // Repeats are recorded as well, so order has one entry per record, not per distinct
        // reference.
        order.push_back(ref);
        // Counts before looking the reference up. The second and later sightings are reported as
        // repeats and their fields are not compared again.
        if (++times[ref] > 1) {
            problems.push_back(Show(ref) + " offered again");
            continue;
        }
        auto it = expected.find(ref);
        if (it == expected.end()) {
            problems.push_back(Show(ref) + " was not to be offered");
            continue;
        }
        const std::string diff = Differences(got, *it->second, sender, receiver);
        if (!diff.empty()) problems.push_back(Show(ref) + ":" + diff);
    }
    // The loop above sees only what arrived; this one finds the expected messages that never did.
    for (const auto& [ref, spec] : expected) {
        if (times.count(ref) == 0) problems.push_back(Show(ref) + " never offered");
    }
    std::string shown;
    // Shows at most eight problems, while the failure message still gives the full count.
    for (std::size_t i = 0; i < problems.size() && i < 8; ++i) shown += "\n  " + problems[i];
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first ones:" << shown;
    return order;
}

// The peer ran, and left nothing in its temporary directory: nothing at all
// once its manager was gone; nothing either while it was there, but the
// session's private directory of a manager that keeps connected.
void ExpectCleanRun(const Peer& peer, const ExchangeWorld::Result& run, const char* what) {
    SCOPED_TRACE(peer.label + " " + what);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const Record& error : OfKind(run.records, "error")) ADD_FAILURE() << Field(error, "what");
    for (const Record& tmp : OfKind(run.records, "tmp")) {
        const std::string when = Field(tmp, "when");
        const std::string entries = Field(tmp, "entries");
        // Names in entries are encoded one by one, so a comma inside a name does not split it. An
        // empty list passes here too: a connected manager may have a session directory but is not
        // required to.
        if (when == "open" && peer.keepConnected) {
            std::istringstream names(entries);
            std::string name;
            while (std::getline(names, name, ','))
                EXPECT_EQ(Decode(name).rfind("pylo-mail-", 0), 0u) << Decode(name);
        } else {
            EXPECT_EQ(entries, "") << "left in the temporary directory, " << when;
        }
    }
    // Without this count, a peer that reported nothing about its temporary directory would pass
    // the loop above.
    EXPECT_EQ(OfKind(run.records, "tmp").size(), 2u) << run.output;
    std::vector<std::string> left;
    // Looks again from outside once the process has ended, so the result does not rest on the
    // peer's own report.
    for (const auto& entry : std::filesystem::directory_iterator(peer.TempDir()))
        left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " entries, the first "
                              << (left.empty() ? std::string() : left[0]);
    // Secrets must not be empty strings, since find would locate those in any output.
    for (const std::string& secret : peer.secrets)
        EXPECT_EQ(run.output.find(secret), std::string::npos) << "the report shows a secret";
}

// No file of the peer holds one of its secrets in the clear.
void ExpectSecretsKept(const Peer& peer) {
    // Covers each regular file below the peer's root, settings, keys and outbox included, and
    // reads it whole as bytes.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(peer.root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        for (const std::string& secret : peer.secrets)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
}

}  // namespace

std::vector<std::uint64_t> ExchangeSeeds() {
    const std::vector<std::uint64_t> all = testing_support::TestSeeds();
    std::vector<std::uint64_t> seeds = {all.front()};
    const char* replay = std::getenv("PYLO_SEED");
    // Takes the replay seed from the end of TestSeeds(), which must not be empty. When the last
    // seed equals the first, the list stays at one, so the same exchange is not run twice.
    if (replay != nullptr && *replay != '\0' && all.back() != all.front())
        seeds.push_back(all.back());
    return seeds;
}

// The ASSERT checks return from here early and leave the later counts in observed untouched. Some
// counts are added to and others assigned, so pass a fresh Observed for each run.
void RunExchange(const ExchangeWorld& world, const Peer& a, const Peer& b, const Scenario& scenario,
                 Observed& observed) {
    const std::string seed = std::to_string(scenario.seed);
    const std::string wait = std::to_string(scenario.waitSeconds);
    const std::string poll = std::to_string(scenario.pollMilliseconds);
    for (const Peer* peer : {&a, &b}) {
        std::vector<std::string> arguments = {"setup"};
        arguments.insert(arguments.end(), peer->setup.begin(), peer->setup.end());
        const ExchangeWorld::Result setup = world.Run(*peer, arguments);
        ExpectCleanRun(*peer, setup, "setup");
        EXPECT_EQ(OfKind(setup.records, "setup").size(), 1u) << setup.output;
    }
    // HasFailure also sees failures from before this call in the same test. Stopping here spares
    // the later phases, which could wait up to waitSeconds for mail from a peer that was not set
    // up.
    if (::testing::Test::HasFailure()) return;

    // Must use the same seed, count and tag that A is given on its command line below, or every
    // comparison fails.
    const std::vector<MessageSpec> orders =
        MakeOrders(scenario.seed, scenario.orders, scenario.tag, b.who);
    // Both maps point into orders, which therefore must stay unchanged while they are in use.
    std::map<std::string, const MessageSpec*> accepted;
    std::map<std::string, const MessageSpec*> refused;
    for (const MessageSpec& spec : orders)
        (spec.refusal.empty() ? accepted : refused)[spec.reference] = &spec;
    // A repeated reference would fall into one map entry, or into both maps with different specs,
    // so this sum catches repeats within a group.
    EXPECT_EQ(accepted.size() + refused.size(), orders.size()) << "references repeat";
    observed.accepted = static_cast<int>(accepted.size());
    observed.refused = static_cast<int>(refused.size());

    // B polls while A sends.
    ExchangeWorld::Result received;
    // The thread writes received, and this function reads it only after join. No ASSERT may come
    // before the join: it would return with the thread still joinable, which ends the program.
    std::thread receiver([&] {
        received =
            world.Run(b, {"receive", "--expect", std::to_string(accepted.size()), "--data",
                          kOrderDataCriteria, "--reply", std::to_string(scenario.replies), "--seed",
                          seed, "--wait", wait, "--poll-ms", poll, "--outbox", b.root + "/outbox"});
    });
    const ExchangeWorld::Result sent =
        world.Run(a, {"send", "--seed", seed, "--count", std::to_string(scenario.orders), "--tag",
                      scenario.tag, "--to-name", b.who.name, "--to-address", b.who.address,
                      "--to-site", b.who.site, "--to-app", b.who.app, "--to-folder", b.who.folder,
                      "--outbox", a.root + "/outbox"});
    receiver.join();

    ExpectCleanRun(a, sent, "send");
    for (const auto& [run, samples] :
         {std::pair{&sent, &observed.senderMemory}, {&received, &observed.receiverMemory}}) {
        for (const Record& record : OfKind(run->records, "rss")) {
            // atol turns a missing field into 0, so an incomplete record still yields a sample.
            samples->push_back({std::atol(Field(record, "count").c_str()),
                                std::atol(Field(record, "kib").c_str()),
                                std::atol(Field(record, "heap").c_str())});
        }
    }
    const std::vector<Record> sentRecords = OfKind(sent.records, "sent");
    // Fatal because the loop below indexes sentRecords by the position in orders.
    ASSERT_EQ(sentRecords.size(), orders.size()) << sent.output;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        EXPECT_EQ(Field(sentRecords[i], "ref"), orders[i].reference);
        EXPECT_EQ(Field(sentRecords[i], "ok"), "1") << orders[i].reference;
        observed.sent += Field(sentRecords[i], "ok") == "1" ? 1 : 0;
    }

    ExpectCleanRun(b, received, "receive");
    const std::vector<Record> got = OfKind(received.records, "got");
    observed.fetched = static_cast<int>(got.size());
    // The order B fetched in is kept because B's answers are matched to it by position below.
    const std::vector<std::string> order = CheckFetched(got, accepted, a.who, b.who);
    for (const Record& record : got)
        EXPECT_EQ(Field(record, "deleted"), "1") << Field(record, "ref");
    const std::vector<Record> summary = OfKind(received.records, "received");
    ASSERT_EQ(summary.size(), 1u) << received.output;
    observed.scans = std::atoi(Field(summary[0], "scans").c_str());
    EXPECT_EQ(Field(summary[0], "again"), "0") << "offered again by the same manager";
    EXPECT_EQ(Field(summary[0], "pending"), "0");
    for (const Record& again : OfKind(received.records, "again"))
        ADD_FAILURE() << "offered again: " << Show(Field(again, "ref"));

    // The answers: to the first orders B fetched, each accepted by A.
    const std::vector<Record> replies = OfKind(received.records, "reply");
    // B can answer no more than it fetched: with 20 replies asked for and 5 orders fetched, 5 are
    // expected.
    const std::size_t wanted = std::min<std::size_t>(scenario.replies, order.size());
    EXPECT_EQ(replies.size(), wanted);
    std::vector<MessageSpec> answers;
    // Bounded by both lists, since the count check above does not stop the test when they differ.
    for (std::size_t i = 0; i < replies.size() && i < order.size(); ++i) {
        answers.push_back(MakeReply(scenario.seed, order[i], a.who));
        EXPECT_EQ(Field(replies[i], "ref"), answers.back().reference);
        EXPECT_EQ(Field(replies[i], "ok"), "1") << Field(replies[i], "ref");
        observed.replied += Field(replies[i], "ok") == "1" ? 1 : 0;
    }
    std::map<std::string, const MessageSpec*> expectedAnswers;
    // Needs its own loop: push_back may move the elements of answers, which would leave pointers
    // taken earlier dangling.
    for (const MessageSpec& answer : answers) expectedAnswers[answer.reference] = &answer;
    // Runs after B has finished, so the answers reported as sent precede this poll and no second
    // thread is needed.
    const ExchangeWorld::Result answered =
        world.Run(a, {"receive", "--expect", std::to_string(answers.size()), "--data", kReplyData,
                      "--wait", wait, "--poll-ms", poll, "--outbox", a.root + "/outbox"});
    ExpectCleanRun(a, answered, "receive");
    const std::vector<Record> answersGot = OfKind(answered.records, "got");
    observed.answersFetched = static_cast<int>(answersGot.size());
    // The roles are swapped here: B is the sender and A the receiver.
    CheckFetched(answersGot, expectedAnswers, b.who, a.who);
    for (const Record& again : OfKind(answered.records, "again"))
        ADD_FAILURE() << "answer offered again: " << Show(Field(again, "ref"));

    // The refused orders are still in B's mailbox, whole, for a fresh manager.
    const ExchangeWorld::Result survey = world.Run(
        b, {"survey", "--tag", scenario.tag, "--expect", std::to_string(refused.size()), "--wait",
            wait, "--poll-ms", poll, "--delete", scenario.deleteRefused ? "1" : "0"});
    ExpectCleanRun(b, survey, "survey");
    const std::vector<Record> mails = OfKind(survey.records, "mail");
    observed.refusedFound = static_cast<int>(mails.size());
    // The survey must show the refused orders and nothing else. An accepted order it reported,
    // although B had said it was deleted, would count as not to be offered.
    CheckFetched(mails, refused, a.who, b.who);

    // Comes last so that it covers the files left by every run, from setup to survey.
    for (const Peer* peer : {&a, &b}) ExpectSecretsKept(*peer);
}

}  // namespace pylo::exchange_testing
