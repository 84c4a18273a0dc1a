#include "platform/tesmo/backend/MessageFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace EMapi {

MessageFile::~MessageFile() {
    Reset();
}

MessageFile::MessageFile(MessageFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      temporary_(other.temporary_),
      held_(other.held_),
      bytes_(std::move(other.bytes_)) {
    other.path_.clear();
    other.fd_ = -1;
    other.temporary_ = false;
    other.held_ = false;
    other.bytes_.clear();
}

MessageFile& MessageFile::operator=(MessageFile&& other) noexcept {
    if (this != &other) {
        Reset();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        temporary_ = other.temporary_;
        held_ = other.held_;
        bytes_ = std::move(other.bytes_);
        other.path_.clear();
        other.fd_ = -1;
        other.temporary_ = false;
        other.held_ = false;
        other.bytes_.clear();
    }
    return *this;
}

void MessageFile::Hold(std::string bytes) {
    Reset();
    bytes_ = std::move(bytes);
    held_ = true;
}

bool MessageFile::WriteOut(const std::string& directory, pylo::Chaine& error_r) {
    if (!held_) return true;
    std::string bytes = std::move(bytes_);
    MessageFile file;
    if (!file.CreateTemporary(directory, error_r)) {
        bytes_ = std::move(bytes);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.Fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done < bytes.size() || !file.FinishWriting()) {
        error_r = pylo::Chaine("cannot write a mail to its temporary file: ") +
                  pylo::Chaine(std::strerror(errno));
        bytes_ = std::move(bytes);
        return false;
    }
    *this = std::move(file);
    return true;
}

void MessageFile::Refer(std::string path) {
    Reset();
    path_ = std::move(path);
}

bool MessageFile::CreateTemporary(const std::string& directory, pylo::Chaine& error_r) {
    Reset();
    std::string pattern = directory + "/.mail-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error_r = pylo::Chaine("cannot create a temporary file for the mail: ") +
                  pylo::Chaine(std::strerror(errno));
        return false;
    }
    path_.assign(name.data());
    fd_ = fd;
    temporary_ = true;
    return true;
}

bool MessageFile::FinishWriting() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

void MessageFile::Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (temporary_ && !path_.empty()) ::unlink(path_.c_str());
    temporary_ = false;
    path_.clear();
    held_ = false;
    std::string().swap(bytes_);
}

}  // namespace EMapi
