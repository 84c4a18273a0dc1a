// FuzzScratchDirectory: the one directory a fuzz program writes its files in.
//
// Instance() makes it on first use, "pylo-fuzz-XXXXXX" (mode 0700) under
// $TMPDIR when that is an absolute path, else /tmp, and sets TMPDIR to it, so
// that the temporary files and private directories of the library land in it
// too: call it from LLVMFuzzerInitialize, before the library fixes its
// temporary directory. Write puts bytes into a file of it; Names lists what it
// holds, which lets a program check that nothing the library made outlives
// one input. The directory is removed with everything in it when the process
// exits normally; after a crash it stays, for a look at what was left.
//
// An input runs on one thread: one object, used by one thread at a time.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pylo::fuzz {

class FuzzScratchDirectory {
public:
    static FuzzScratchDirectory& Instance() {
        static FuzzScratchDirectory directory;
        return directory;
    }

    const std::string& Path() const { return path_; }

    // Replaces the file name of the directory with the bytes; returns its
    // full path. Aborts when the file cannot be written: the run would test
    // nothing.
    std::string Write(const std::string& name, const unsigned char* data, std::size_t size) const {
        const std::string path = path_ + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool ok = fd >= 0;
        for (std::size_t done = 0; ok && done < size;) {
            const ssize_t n = write(fd, data + done, size - done);
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) Die("cannot write " + path);
        return path;
    }

    // The names in the directory.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.insert(entry.path().filename().string());
        return names;
    }

    FuzzScratchDirectory(const FuzzScratchDirectory&) = delete;
    FuzzScratchDirectory& operator=(const FuzzScratchDirectory&) = delete;

private:
    FuzzScratchDirectory() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
        std::string pattern = base + "/pylo-fuzz-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) Die("cannot make a directory in " + base);
        path_ = name.data();
        if (setenv("TMPDIR", path_.c_str(), 1) != 0) Die("cannot set TMPDIR");
    }
    ~FuzzScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    [[noreturn]] static void Die(const std::string& why) {
        std::fprintf(stderr, "fuzz scratch directory: %s\n", why.c_str());
        std::abort();
    }

    std::string path_;
};

}  // namespace pylo::fuzz
