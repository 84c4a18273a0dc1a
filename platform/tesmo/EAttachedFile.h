// EAttachedFile: one attachment of a mail, the file that holds it and the name
// it is shown under.
//
// Two names. DisplayName() is the name the attachment carries in the mail, kept
// as it was received (decoded to Windows-1252); it may hold anything, "/" and
// ".." included, and is never used as a path. PathName() is the file on disk,
// as the file system's bytes (UTF-8 on Linux, not Windows-1252 text): on
// sending, the file the host named; on receiving, empty until the session's
// GetMessageFiles writes the attachment into its private directory under a
// sanitised name of its own, the attachment's name in UTF-8.
//
// Sharing and automatic deletion. Copies of an attachment (a copied message,
// an element of a copied list) share one holder of the file. The file is
// removed when the last copy goes away, if the library owns it: SetFile(…,
// true) and GetMessageFiles(…, true) give the library the file;
// SetAutoDelete(false), on any copy, hands it to the host for good, and the
// library never removes that file afterwards (not on destruction, not by
// DropFile). SetAutoDelete(true) gives it back. While a received file is the
// host's, a mark beside it in the session's private directory says so, and
// no later run that sweeps what a killed run left removes it. AutoDelete() is
// the flag of this copy: a copy keeps its own flag although the file is
// shared. DropFile removes a file the library owns at once; every copy then
// sees an empty path.
//
// Position and type are the Simple-MAPI numbers and are kept as given:
// kNoPosition (no place in the body) and 0 (an ordinary data file).
//
// Size() is the size the mail declares for the attachment when it is listed
// (an estimate for encoded parts), 0 when unknown; after GetMessageFiles it is
// the size of the file written.
//
// Threads: copies sharing a file may live on different threads (the holder's
// count is atomic and its flag guarded), but DropFile must not run while
// another thread reads PathName of a copy.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Chaine.h"
#include "platform/tesmo/TesmoExport.h"

namespace EMapi {

class TESMO_EXPORT EAttachedFile {
public:
    static constexpr std::uint32_t kNoPosition = 0xFFFFFFFFu;

    // No file, no name, kNoPosition, type 0, no automatic deletion.
    EAttachedFile();
    ~EAttachedFile();
    EAttachedFile(const EAttachedFile& other);
    EAttachedFile& operator=(const EAttachedFile& other);

    // Names the file to attach and its display name. With autoDelete the
    // library owns the file and removes it when no copy needs it any more.
    // Leaves any earlier file to its holders. Always true.
    bool SetFile(const pylo::Chaine& path, const pylo::Chaine& displayName,
                 std::uint32_t position = kNoPosition, std::uint32_t type = 0,
                 bool autoDelete = false);

    const pylo::Chaine& PathName() const;
    const pylo::Chaine& DisplayName() const { return displayName_; }
    std::uint32_t Position() const { return position_; }
    std::uint32_t Type() const { return type_; }
    std::uint64_t Size() const { return size_; }
    void SetSize(std::uint64_t size) { size_ = size; }

    bool AutoDelete() const { return autoDelete_; }
    // false: the host takes the file over; true: the library owns it again.
    void SetAutoDelete(bool autoDelete);

    // A new attachment with this one's display name, position, type, size
    // and part index, and no file: it shares nothing with this one (a list
    // entry that must not keep a file alive, say).
    EAttachedFile WithoutFile() const;

    // Removes the file now when the library owns it; true when there is no
    // file left to remove (also when there was none).
    bool DropFile();

    // For the session: the place of a received attachment among the mail's
    // attachment parts (0 for the first), -1 for a file to send. A received
    // attachment keeps it so that GetMessageFiles finds its part again.
    int PartIndex() const { return partIndex_; }
    void SetPartIndex(int index) { partIndex_ = index; }
    // For the session: names the file just written for a received attachment,
    // keeping the display name and part index.
    void SetReceivedFile(const pylo::Chaine& path, std::uint64_t size, bool autoDelete);
    // For the session: an object the file's holder keeps alive until the file
    // is gone (the private directory the file lies in, removed when it is
    // empty).
    void KeepAlongWithFile(std::shared_ptr<void> keeper);

    // Same display name, same file (path), same position and type.
    bool operator==(const EAttachedFile& other) const;

private:
    struct Holder;
    std::shared_ptr<Holder> holder_;
    pylo::Chaine displayName_;
    std::uint32_t position_;
    std::uint32_t type_;
    std::uint64_t size_;
    int partIndex_;
    bool autoDelete_;
};

}  // namespace EMapi
