#include "platform/tesmo/EAttachedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/ChaineFile.h"
#include "foundation/process/Leftovers.h"

namespace EMapi {

namespace {

// Marks the file at path, which lies in a session's private directory, as
// the host's (taken true) or no longer (false), by its mark beside it
// (Leftovers.h). A mark that cannot be made (a full disk) is not reported:
// the file is then swept like the library's own once this run has ended.
void MarkTakenOver(const pylo::Chaine& path, bool taken) {
    if (path.IsEmpty()) return;
    const pylo::Chaine directory = pylo::DirectoryPart(path);
    const pylo::Chaine name = pylo::FileNamePart(path);
    const std::string mark = std::string(directory.Text(), directory.Length()) + "/" +
                             pylo::TakenOverMark(std::string_view(name.Text(), name.Length()));
    if (!taken) {
        ::unlink(mark.c_str());
        return;
    }
    const int fd =
        ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The file itself, shared by every copy of the attachment that names it.
struct EAttachedFile::Holder {
    std::mutex lock;
    pylo::Chaine path;
    bool owned = false;            // the library removes the file at the end
    std::shared_ptr<void> keeper;  // released after the file is removed

    ~Holder() {
        if (owned && !path.IsEmpty()) ::unlink(static_cast<const char*>(path));
    }

    bool Drop() {
        std::lock_guard<std::mutex> guard(lock);
        if (path.IsEmpty()) return true;
        if (!owned) return false;
        if (::unlink(static_cast<const char*>(path)) != 0 && errno != ENOENT) return false;
        path = pylo::Chaine();
        keeper.reset();
        return true;
    }
};

namespace {
const pylo::Chaine& EmptyPath() {
    static const pylo::Chaine empty;
    return empty;
}
}  // namespace

EAttachedFile::EAttachedFile()
    : position_(kNoPosition), type_(0), size_(0), partIndex_(-1), autoDelete_(false) {}

EAttachedFile::~EAttachedFile() = default;
EAttachedFile::EAttachedFile(const EAttachedFile& other) = default;
EAttachedFile& EAttachedFile::operator=(const EAttachedFile& other) = default;

bool EAttachedFile::SetFile(const pylo::Chaine& path, const pylo::Chaine& displayName,
                            std::uint32_t position, std::uint32_t type, bool autoDelete) {
    auto holder = std::make_shared<Holder>();
    holder->path = path;
    holder->owned = autoDelete;
    holder_ = std::move(holder);
    displayName_ = displayName;
    position_ = position;
    type_ = type;
    size_ = 0;
    partIndex_ = -1;
    autoDelete_ = autoDelete;
    return true;
}

EAttachedFile EAttachedFile::WithoutFile() const {
    EAttachedFile copy;
    copy.SetFile(pylo::Chaine(), displayName_, position_, type_, false);
    copy.size_ = size_;
    copy.partIndex_ = partIndex_;
    return copy;
}

void EAttachedFile::SetReceivedFile(const pylo::Chaine& path, std::uint64_t size, bool autoDelete) {
    auto holder = std::make_shared<Holder>();
    holder->path = path;
    holder->owned = autoDelete;
    holder_ = std::move(holder);
    size_ = size;
    autoDelete_ = autoDelete;
}

void EAttachedFile::KeepAlongWithFile(std::shared_ptr<void> keeper) {
    if (holder_) {
        std::lock_guard<std::mutex> guard(holder_->lock);
        holder_->keeper = std::move(keeper);
        // A file received for the host from the start is the host's already.
        if (holder_->keeper && !holder_->owned) MarkTakenOver(holder_->path, true);
    }
}

const pylo::Chaine& EAttachedFile::PathName() const {
    return holder_ ? holder_->path : EmptyPath();
}

void EAttachedFile::SetAutoDelete(bool autoDelete) {
    autoDelete_ = autoDelete;
    if (holder_) {
        std::lock_guard<std::mutex> guard(holder_->lock);
        // A received file in the session's private directory says whose it
        // is there too, for a sweep after this run (PrivateDirectory.h).
        if (holder_->keeper && holder_->owned != autoDelete) {
            MarkTakenOver(holder_->path, !autoDelete);
        }
        holder_->owned = autoDelete;
    }
}

bool EAttachedFile::DropFile() {
    return holder_ ? holder_->Drop() : true;
}

bool EAttachedFile::operator==(const EAttachedFile& other) const {
    return displayName_ == other.displayName_ && PathName() == other.PathName() &&
           position_ == other.position_ && type_ == other.type_;
}

}  // namespace EMapi
