#include "foundation/ResourceModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pylo {

namespace {

std::uint16_t U16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The sort key of a directory entry: type, name and language in one number.
std::uint64_t Key(std::uint16_t type, std::uint16_t name, std::uint16_t language) {
    return (static_cast<std::uint64_t>(type) << 32) | (static_cast<std::uint64_t>(name) << 16) |
           language;
}

std::uint64_t EntryKey(const unsigned char* entry) {
    return Key(U16(entry), U16(entry + 2), U16(entry + 4));
}

// Closes a descriptor on every path out of Open.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

ResourceModule::ResourceModule(const unsigned char* table, std::size_t size) noexcept {
    Validate(table, size);
}

ResourceModule::ResourceModule(std::vector<unsigned char> owned) noexcept
    : owned_(std::move(owned)) {
    Validate(owned_.data(), owned_.size());
}

bool ResourceModule::Validate(const unsigned char* table, std::size_t size) noexcept {
    table_ = nullptr;
    count_ = 0;
    if (table == nullptr || size < kHeaderSize || size > 0xFFFFFFFFu) return false;
    if (std::memcmp(table, kMagic, sizeof kMagic) != 0) return false;
    if (U16(table + 4) != kVersion || U16(table + 6) != 0) return false;

    const std::uint32_t count = U32(table + 8);
    const std::uint64_t dataStart = kHeaderSize + std::uint64_t{kEntrySize} * count;
    if (dataStart > size) return false;

    const unsigned char* previous = nullptr;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = table + kHeaderSize + std::size_t{kEntrySize} * i;
        if (U16(entry + 6) != 0) return false;
        if (previous != nullptr && EntryKey(previous) >= EntryKey(entry)) return false;
        const std::uint64_t offset = U32(entry + 8);
        const std::uint64_t length = U32(entry + 12);
        if (offset < dataStart || offset + length > size) return false;
        previous = entry;
    }
    table_ = table;
    count_ = count;
    return true;
}

std::unique_ptr<ResourceModule> ResourceModule::Open(const char* path) {
    if (path == nullptr) return nullptr;
    FileDescriptor file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return nullptr;
    struct stat info;
    if (fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) return nullptr;

    // Read up to one byte more than the size found, so that a file that grew
    // in between is noticed instead of being cut.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = read(file.fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > static_cast<std::size_t>(info.st_size)) return nullptr;
    bytes.resize(filled);

    std::unique_ptr<ResourceModule> module(new ResourceModule(std::move(bytes)));
    if (!module->IsValid()) return nullptr;
    return module;
}

std::uint32_t ResourceModule::LowerBound(std::uint16_t type, std::uint16_t name,
                                         std::uint16_t language) const {
    const std::uint64_t key = Key(type, name, language);
    std::uint32_t low = 0, high = count_;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (EntryKey(table_ + kHeaderSize + std::size_t{kEntrySize} * middle) < key) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

ResourceModule::Resource ResourceModule::At(std::uint32_t index) const {
    const unsigned char* entry = table_ + kHeaderSize + std::size_t{kEntrySize} * index;
    return Resource{table_ + U32(entry + 8), U32(entry + 12), U16(entry + 4)};
}

ResourceModule::Resource ResourceModule::Find(std::uint16_t type, std::uint16_t name,
                                              std::uint16_t language) const {
    const std::uint32_t i = LowerBound(type, name, language);
    if (i == count_ ||
        EntryKey(table_ + kHeaderSize + std::size_t{kEntrySize} * i) != Key(type, name, language)) {
        return Resource{};
    }
    return At(i);
}

ResourceModule::Resource ResourceModule::Find(std::uint16_t type, std::uint16_t name) const {
    // Language 0 sorts first, so the first entry of (type, name) is either the
    // neutral one or the one with the lowest language id.
    const std::uint32_t i = LowerBound(type, name, 0);
    if (i == count_) return Resource{};
    const unsigned char* entry = table_ + kHeaderSize + std::size_t{kEntrySize} * i;
    if (U16(entry) != type || U16(entry + 2) != name) return Resource{};
    return At(i);
}

}  // namespace pylo
