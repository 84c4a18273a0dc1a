#include "platform/tesmo/protection/KeyFile.h"
#include "foundation/WriteAll.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/tesmo/protection/Sodium.h"

namespace pylo {

static_assert(KeyFile::kKeySize == crypto_secretbox_KEYBYTES,
              "the key file holds one secretbox key");

namespace {

constexpr char kKeyName[] = "key";
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kKeyMode = 0600;
// A lost race ends in reading the winner's file; a file that vanishes again
// between the failed link and the read is tried once more, then given up.
constexpr int kCreateAttempts = 3;

bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// Creates every missing directory of the absolute path with mode 0700,
// whatever the umask; the existing ones are left as they are.
bool MakeDirectories(const std::string& path) {
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string part = path.substr(0, end);
        if (part.empty() || part.back() == '/') continue;  // "//" in the path
        if (mkdir(part.c_str(), kDirectoryMode) == 0) {
            if (chmod(part.c_str(), kDirectoryMode) != 0) return false;
            continue;
        }
        if (errno == EEXIST) continue;
        struct stat info {};
        if (stat(part.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

// The key directory, opened, when it may hold a key: a directory of this user
// that group and others cannot write to. -1 otherwise.
int OpenDirectory(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadAll(int fd, unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = read(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the key from the opened key file after checking the file itself.
bool ReadKey(int fd, SecretBuffer& key_r) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        info.st_size != static_cast<off_t>(KeyFile::kKeySize)) {
        return false;
    }
    unsigned char extra;
    return ReadAll(fd, key_r.Data(), KeyFile::kKeySize) && read(fd, &extra, 1) == 0;
}

enum class Creation { kCreated, kExists, kFailed };

// Writes a new key to a temporary file and links it to the key name. On
// kCreated, key_r holds the new key.
Creation CreateKey(int directory, SecretBuffer& key_r) {
    unsigned char random[8];
    randombytes_buf(random, sizeof random);
    char name[] = ".key-0000000000000000.tmp";
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof random; ++i) {
        name[5 + 2 * i] = kHex[random[i] >> 4];
        name[6 + 2 * i] = kHex[random[i] & 0xF];
    }

    crypto_secretbox_keygen(key_r.Data());
    const int temporary =
        openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyMode);
    if (temporary < 0) return Creation::kFailed;
    // fchmod: the umask may have taken away some of the owner's bits.
    bool written = fchmod(temporary, kKeyMode) == 0 &&
                   WriteAll(temporary, key_r.Data(), KeyFile::kKeySize) && fsync(temporary) == 0;
    if (close(temporary) != 0) written = false;

    bool linked = false;
    int linkError = 0;
    if (written) {
        linked = linkat(directory, name, directory, kKeyName, 0) == 0;
        if (!linked) linkError = errno;
    }
    unlinkat(directory, name, 0);
    if (linked) {
        fsync(directory);  // the new name itself reaches the disk
        return Creation::kCreated;
    }
    return linkError == EEXIST ? Creation::kExists : Creation::kFailed;
}

// Reads the key of the opened key directory, creating it first when asked.
bool LoadFrom(int directory, bool create, SecretBuffer& key_r) {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // O_NONBLOCK: a named pipe in place of the key must not hang the open.
        const int key = openat(directory, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (key >= 0) {
            const bool read = ReadKey(key, key_r);
            close(key);
            return read;
        }
        if (errno != ENOENT || !create) return false;
        switch (CreateKey(directory, key_r)) {
            case Creation::kCreated:
                return true;
            case Creation::kExists:
                break;
            case Creation::kFailed:
                return false;
        }
    }
    return false;
}

}  // namespace

bool KeyFile::Directory(std::string& directory_r) {
    directory_r.clear();
    if (const char* keyDir = std::getenv("PYLO_KEY_DIR"); keyDir != nullptr && *keyDir != '\0') {
        if (!IsAbsolute(keyDir)) return false;
        directory_r = keyDir;
    } else if (const char* data = std::getenv("XDG_DATA_HOME"); IsAbsolute(data)) {
        directory_r = std::string(data) + "/pylo";
    } else if (const char* home = std::getenv("HOME"); IsAbsolute(home)) {
        directory_r = std::string(home) + "/.local/share/pylo";
    } else {
        return false;
    }
    return true;
}

bool KeyFile::Load(bool create, SecretBuffer& key_r) {
    if (!key_r.Valid() || key_r.Size() != kKeySize || !SodiumReady()) return false;
    std::string path;
    if (!Directory(path)) return false;
    if (create && !MakeDirectories(path)) return false;
    const int directory = OpenDirectory(path);
    if (directory < 0) return false;
    const bool loaded = LoadFrom(directory, create, key_r);
    close(directory);
    return loaded;
}

}  // namespace pylo
