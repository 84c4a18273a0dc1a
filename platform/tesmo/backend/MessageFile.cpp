#include "platform/tesmo/backend/MessageFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace EMapi {

MessageFile::~MessageFile() { Reset(); }

MessageFile::MessageFile(MessageFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), temporary_(other.temporary_) {
    other.path_.clear();
    other.fd_ = -1;
    other.temporary_ = false;
}

MessageFile& MessageFile::operator=(MessageFile&& other) noexcept {
    if (this != &other) {
        Reset();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        temporary_ = other.temporary_;
        other.path_.clear();
        other.fd_ = -1;
        other.temporary_ = false;
    }
    return *this;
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
}

}  // namespace EMapi
