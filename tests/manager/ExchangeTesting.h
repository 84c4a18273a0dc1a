// What the exchange tests between two installations of the host share.
//
// Two installations are two processes of the test host program
// (ExchangePeer.cpp), each with its own settings, key and temporary
// directories and its own identity values, that exchange messages through
// PyloManager over a mail provider they both reach. The parts here:
//
//   - the messages one installation sends, made from a seed so that the
//     test can make them again (MakeOrders, MakeReply), and the bytes of
//     their data files (FileBytes);
//   - the report a peer writes on its standard output: one record a line,
//     a kind followed by key=value fields, every value percent-encoded
//     (ReportLine, ParseReport);
//   - on the test's side, a private world of directories for the peers
//     (ExchangeWorld), and the whole scenario (RunExchange): B polls while A
//     sends orders, fetches and deletes the accepted ones and answers some;
//     A fetches the answers; a fresh manager of B finds the refused ones
//     still in B's mailbox. The test checks every field and file the peers
//     report against what it makes again from the seed, that each message
//     is offered once, and that no peer leaves a temporary file. Failures
//     are gtest failures.
//
// Nothing here is shared between threads but ExchangeWorld::Run, which two
// threads may call at once to run two peers side by side.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pylo::exchange_testing {

// Who an installation is: the identity values the host publishes in the
// process dictionary, and the mail identity it receives under.
struct Installation {
    std::string app;      // "App.ShortName"
    std::string site;     // "Site.Name"
    std::string folder;   // "Folder.Society"
    std::string name;     // its display name (its provider's)
    std::string address;  // its mail address
};

// One data file of a message: shown as name, size bytes made from seed,
// random bytes or text lines.
struct FileSpec {
    std::string name;
    std::size_t size = 0;
    bool binary = false;
    std::uint64_t seed = 0;
};

// One message as its sender writes it and its receiver should find it.
struct MessageSpec {
    std::string reference;  // unique in a run; starts with the run's tag
    std::string data;
    std::string subject;  // the subject text after the marker
    std::string body;     // the text after the "Text:" line
    std::string folder;   // the recipient's company folder
    std::string app;      // the recipient's application
    std::string site;     // the recipient's site as sent (empty: the receiver's)
    std::uint32_t version = 0;
    std::vector<FileSpec> files;
    // Which of the receiver's tests refuses it ("data", "folder", "app");
    // empty when its criteria accept it.
    std::string refusal;
};

// The data criteria of the receiver of the orders, besides its own folder
// and application ("#": an empty Data).
inline constexpr const char* kOrderDataCriteria = "ORDER;invoice;#";
// The Data of an answer, and the data criteria of its receiver.
inline constexpr const char* kReplyData = "ACK";

// count orders to receiver; about six in ten pass the receiver's criteria
// (own folder, own application, kOrderDataCriteria), each of the others
// fails exactly one test. The references are tag + "-" + a number, maybe
// followed by other characters.
std::vector<MessageSpec> MakeOrders(std::uint64_t seed, int count, const std::string& tag,
                                    const Installation& receiver);
// The answer to the order of reference, to the sender of the order (folder
// and application of who).
MessageSpec MakeReply(std::uint64_t seed, const std::string& reference, const Installation& to);
// The bytes of file.
std::string FileBytes(const FileSpec& file);
// A 64-bit FNV-1a checksum in 16 hexadecimal digits.
std::string Checksum(const std::string& bytes);

// --- the report of a peer ------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;
// One record: its kind under the key "", its fields under their keys.
using Record = std::map<std::string, std::string>;

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ @ /.
std::string Encode(const std::string& value);
std::string Decode(const std::string& text);
// "kind key=value ..." with the values encoded, and a line feed.
std::string ReportLine(const std::string& kind, const Fields& fields);
// The records of output, in order; lines that are no record are skipped.
std::vector<Record> ParseReport(const std::string& output);
// The records of one kind.
std::vector<Record> OfKind(const std::vector<Record>& records, const std::string& kind);

// The file list of a message record, from each file's name and bytes:
// name:size:checksum items (the name encoded), joined with ",".
std::string FileList(const std::vector<std::pair<std::string, std::string>>& namesAndBytes);

// --- the test's side ----------------------------------------------------

// One installation in the world: its identity and its directories under
// root: settings/ (PYLO_SETTINGS_DIR, with providers.conf), keys/
// (PYLO_KEY_DIR), tmp/ (TMPDIR), data/, config/, home/, skin/, outbox/.
struct Peer {
    std::string label;  // "A", "B"
    Installation who;
    std::string root;
    // The setup subcommand's options: the provider, the login.
    std::vector<std::string> setup;
    // Texts that must never appear in its files or output (its password).
    std::vector<std::string> secrets;
    // Whether it keeps its session connected (set by setup "--keep").
    bool keepConnected = false;
    std::string TempDir() const { return root + "/tmp"; }
    std::string SettingsDir() const { return root + "/settings"; }
};

// A private folder under the temporary directory, removed with the object.
class ExchangeWorld {
public:
    // The peers are runs of peerProgram (manager_exchange_peer).
    explicit ExchangeWorld(std::string peerProgram);
    ~ExchangeWorld();
    ExchangeWorld(const ExchangeWorld&) = delete;
    ExchangeWorld& operator=(const ExchangeWorld&) = delete;

    // Empty when the folder could not be made.
    const std::string& Root() const { return root_; }
    // Makes the directories of a peer and writes providers into its user
    // providers file.
    Peer AddPeer(const std::string& label, const Installation& who, const std::string& providers);
    // Variables every peer gets besides its own ("NAME=value").
    void AddEnvironment(const std::string& entry) { environment_.push_back(entry); }

    struct Result {
        int status = -1;
        std::string output;
        std::vector<Record> records;
    };
    // Runs the peer program with the subcommand and its options, with the
    // peer's environment only; its standard error goes to the test's.
    Result Run(const Peer& peer, const std::vector<std::string>& arguments) const;

private:
    std::string program_;
    std::string root_;
    std::vector<std::string> environment_;
};

struct Scenario {
    std::uint64_t seed = 1;
    int orders = 200;
    int replies = 20;
    std::string tag;  // starts every reference of the run
    int waitSeconds = 90;
    int pollMilliseconds = 100;
    // Whether the survey of B's mailbox deletes the refused mails it finds
    // (the mailbox outlives the test).
    bool deleteRefused = false;
};

// The seeds of the exchange tests: the first of TestSeeds(), and PYLO_SEED
// when it is set. A whole exchange takes seconds: one seed per run.
std::vector<std::uint64_t> ExchangeSeeds();

// A peer's memory after it had handled count messages, in KiB: its resident
// set, and what its allocator had handed out and not been given back.
struct MemorySample {
    long count = 0;
    long residentKiB = 0;
    long heapKiB = 0;
};

// What RunExchange saw.
struct Observed {
    int sent = 0;
    int accepted = 0;        // by the plan
    int refused = 0;         // by the plan
    int fetched = 0;         // by B
    int scans = 0;           // B's polls until it had them all
    int replied = 0;         // answers B sent
    int answersFetched = 0;  // by A
    int refusedFound = 0;    // by the survey of B's mailbox
    // The memory of A while it sent and of B while it received: the peers'
    // "rss" records.
    std::vector<MemorySample> senderMemory;
    std::vector<MemorySample> receiverMemory;
};

// The whole exchange between a (the sender of the orders) and b, as said
// above, filling observed as it goes; every failure is a gtest failure.
void RunExchange(const ExchangeWorld& world, const Peer& a, const Peer& b, const Scenario& scenario,
                 Observed& observed);

}  // namespace pylo::exchange_testing
