// MaildirStore: the MailStore of a maildir:// provider, the inbox being the
// Maildir of one address (MaildirDirectory.h: "<root>/<address>/" with new/,
// cur/ and tmp/, created with mode 0700 when missing).
//
// Plain POSIX calls on the folders' descriptors (readdir, openat, renameat,
// unlinkat) rather than libetpan's maildir driver: that driver reads the
// folders into its own cache files and copies messages into its own
// structures, where a listing with headers here costs one directory walk
// and one open/read/close per mail, reusing one buffer.
//
//   Identifiers  the unique part of the file name: everything before the
//                first ":" (the ":2,<flags>" info), so the same whether the
//                mail is in new/ or in cur/ and whatever its flags.
//   List         every entry of new/, then of cur/, whose name does not start
//                with "." and that is a regular file (symbolic links,
//                directories and the rest are skipped; tmp/ is never listed,
//                only swept, see MaildirDirectory.h).
//                A mail seen in both folders (moved while the folders were
//                read) is listed once, from cur/. Order, oldest first: the
//                delivery second (the name's leading digits before the first
//                "."; for a name without them, the file's modification time),
//                then the microseconds ("M<digits>" in the name's second
//                dot-separated field, 0 without), then the file name bytes.
//                seen is the "S" flag of a ":2," info; size comes from
//                the file (fstat). A mail that disappears during the walk is
//                left out; one that cannot be opened is listed without header.
//   Headers      the bytes up to the first empty line (LF or CR LF), the line
//                end of the last header line included, read in 16 KiB chunks
//                and never beyond; at most 256 KiB per mail (a longer header
//                is cut after its last complete line within the cap).
//   Lookup       an id is found through the id -> file name map of the last
//                walk; when the id is not there or its file has gone (another
//                process moved it), the folders are walked once more and the
//                call retried once; then the mail is reported missing.
//   FetchMessage refers to the file where it is (MessageFile::Refer): the
//                path stays valid until the mail is moved or deleted.
//   MarkRead     new/<name> becomes cur/<unique>:2,<flags with S>, or a name
//                in cur/ gets the S flag; flags are kept in ASCII order, once
//                each. The identifier does not change. It never replaces a
//                file: when another mail of the same identifier already has
//                the new name, it fails and both stay as they are.
//   Delete       unlinks the file; false when no such mail exists.
//   Refresh      nothing to do: every List reads the folders again.
//   Watch        inotify on new/ (a mail created there or moved in: every
//                delivery), and before it the modification time of new/
//                against the one the listing of the mark took before it read
//                the folder (ListingMark: "<Maildir path> <seconds>.<ns>"), so
//                that a mail that came between the listing and the watch, or
//                while no watch was kept, is not missed. Mail read or removed
//                from new/ changes that time too, which wakes one wait for
//                nothing. Without inotify (its limits reached), each slice
//                compares the times again at its end.
//   EndWatch     closes the inotify descriptor
//
// Other processes may deliver, move or delete mail at any time: every file
// access checks its result, and a mail that is no longer there is an error
// of that call, never a crash. Errors name the Maildir and the reason. Not
// thread-safe: one thread at a time (the session's contract).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/backend/MailStore.h"
#include "platform/tesmo/local/MaildirDirectory.h"

namespace EMapi {

class MaildirStore : public MailStore {
public:
    static constexpr std::size_t kMaxHeader = 256 * 1024;

    MaildirStore() = default;
    ~MaildirStore() override;
    MaildirStore(const MaildirStore&) = delete;
    MaildirStore& operator=(const MaildirStore&) = delete;

    // who and privateDirectory are not used: a Maildir needs no login, and
    // its mails are read in place.
    bool Open(const MapiManager& provider, const MailCredentials& who, const pylo::Chaine& mailbox,
              const std::string& privateDirectory, pylo::Chaine& error_r) override;
    void Close() override;
    bool IsOpen() const override { return maildir_.IsOpen(); }

    bool Refresh(pylo::Chaine& error_r) override;
    bool List(std::vector<StoreEntry>& entries_r, bool withHeaders, pylo::Chaine& error_r) override;
    bool FetchHeader(const pylo::Chaine& id, std::string& header_r, pylo::Chaine& error_r) override;
    bool FetchMessage(const pylo::Chaine& id, MessageFile& file_r, pylo::Chaine& error_r) override;
    bool MarkRead(const pylo::Chaine& id, pylo::Chaine& error_r) override;
    bool Delete(const pylo::Chaine& id, pylo::Chaine& error_r) override;

    std::string ListingMark() const override { return mark_; }
    bool CanWatch() const override { return IsOpen(); }
    bool Watch(const std::string& since, const pylo::ETimeStamp& now,
               std::chrono::milliseconds slice, bool& arrived_r, pylo::Chaine& error_r) override;
    void EndWatch() override;

    // The header of the mail open on fd, as described above, into header_r;
    // buffer is scratch space kept between calls. False with errno set when
    // a read fails.
    static bool ReadHeader(int fd, std::vector<char>& buffer, std::string& header_r);

private:
    struct Location {
        std::string name;  // the file name, in new/ or cur/
        bool inCur = false;
    };
    enum class Outcome { Done, Failed, Gone };
    struct Found {
        std::string name;
        std::size_t uniqueLength;
        bool inCur;
        std::uint64_t seconds;
        std::uint32_t microseconds;
    };

    bool CheckOpen(pylo::Chaine& error_r) const;
    // Walks new/ and cur/, refilling locations_; found_r gets the mails.
    bool Scan(std::vector<Found>& found_r, pylo::Chaine& error_r);
    // The location of id: from the last walk, or, when rescan and id is not
    // known, from a new walk. False with error_r set when there is none.
    bool Locate(const pylo::Chaine& id, bool rescan, Location*& where_r, pylo::Chaine& error_r);
    // Runs operation (Location& -> Outcome) on the mail id, as Lookup says.
    template <class Operation>
    bool OnMail(const pylo::Chaine& id, pylo::Chaine& error_r, Operation&& operation);
    int FolderFd(const Location& where) const;
    std::string PathOf(const Location& where) const;
    pylo::Chaine Missing(const pylo::Chaine& id) const;
    // The mark of new/ as it is now; empty when it cannot be read.
    std::string MarkNow() const;

    MaildirDirectory maildir_;
    std::unordered_map<std::string, Location> locations_;
    std::vector<char> buffer_;
    std::string mark_;  // of the last List
    int inotify_ = -1;  // while watching; -1 also when inotify failed
    bool watching_ = false;
};

}  // namespace EMapi
