// The key file behind DataProtection, seen from outside the library: where it
// goes, how it is created and shared, which key files are refused, and that
// no clear text ever reaches a file or an output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/protection/DataProtection.h"
#include "tests/platform/tesmo/protection/KeyDirectoryFixture.h"

namespace pylo {
namespace {

using namespace testing_support;

constexpr std::size_t kKeySize = 32;

// What a test can see of a path: its type, owner, permissions, identity and,
// for a file, its bytes.
struct PathState {
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
    ino_t inode = 0;
    std::string bytes;

    bool operator==(const PathState&) const = default;
};

PathState StateOf(const std::string& path) {
    PathState state;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.mode = info.st_mode;
    state.owner = info.st_uid;
    state.inode = info.st_ino;
    if (S_ISREG(info.st_mode)) state.bytes = ReadBytes(path);
    return state;
}

void WriteAll(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::vector<unsigned char> ReadToEnd(int fd) {
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    return bytes;
}

using KeyFileTest = KeyDirectoryFixture;

// Values starting with "/" are under the case's own directory; others are
// taken as they are (relative paths, resolved from that directory).
TEST_F(KeyFileTest, LocationComesFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* keyDir;
        const char* dataHome;
        const char* home;
        const char* keyFile;  // null: no location, Protect fails
    } cases[] = {
        {"PYLO_KEY_DIR first", "/keys", "/data", "/home", "/keys/key"},
        {"then XDG_DATA_HOME", nullptr, "/data", "/home", "/data/pylo/key"},
        {"an empty PYLO_KEY_DIR counts as unset", "", "/data", "/home", "/data/pylo/key"},
        {"then HOME", nullptr, nullptr, "/home", "/home/.local/share/pylo/key"},
        {"a relative XDG_DATA_HOME is ignored", nullptr, "data", "/home",
         "/home/.local/share/pylo/key"},
        {"a relative PYLO_KEY_DIR is refused", "keys", "/data", "/home", nullptr},
        {"a relative HOME is no location", nullptr, nullptr, "home", nullptr},
        {"nothing set", nullptr, nullptr, nullptr, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root_ + "/case" + std::to_string(index++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        auto value = [&](const char* v) {
            return v == nullptr ? std::optional<std::string>()
                                : std::optional<std::string>(v[0] == '/' ? dir + v : v);
        };
        const auto keyDir = value(c.keyDir), dataHome = value(c.dataHome), home = value(c.home);
        SetVariable("PYLO_KEY_DIR", keyDir ? keyDir->c_str() : nullptr);
        SetVariable("XDG_DATA_HOME", dataHome ? dataHome->c_str() : nullptr);
        SetVariable("HOME", home ? home->c_str() : nullptr);

        std::vector<unsigned char> sealed;
        EXPECT_EQ(DataProtection::Protect("where", sealed), c.keyFile != nullptr);
        if (c.keyFile == nullptr) {
            EXPECT_TRUE(sealed.empty());
            EXPECT_TRUE(Tree(dir).empty()) << "nothing is created without a location";
            continue;
        }
        EXPECT_EQ(Open(sealed), "where");
        const std::string keyFile = dir + c.keyFile;
        EXPECT_EQ(Mode(keyFile), 0600);
        // Exactly the path to the key file exists, each directory made 0700.
        const std::string relative = std::string(c.keyFile).substr(1);
        std::set<std::string> expected = {relative};
        for (std::size_t slash = relative.find('/'); slash != std::string::npos;
             slash = relative.find('/', slash + 1)) {
            expected.insert(relative.substr(0, slash));
            EXPECT_EQ(Mode(dir + "/" + relative.substr(0, slash)), 0700)
                << relative.substr(0, slash);
        }
        EXPECT_EQ(Tree(dir), expected);
    }
}

TEST_F(KeyFileTest, CreatedOnceAndReused) {
    const std::vector<unsigned char> first = Seal("one");
    EXPECT_EQ(Mode(KeyDir()), 0700);
    EXPECT_EQ(Mode(KeyPath()), 0600);
    const PathState created = StateOf(KeyPath());
    EXPECT_TRUE(S_ISREG(created.mode));
    EXPECT_EQ(created.owner, geteuid());
    EXPECT_EQ(created.bytes.size(), kKeySize);
    EXPECT_EQ(Names(KeyDir()), std::set<std::string>{"key"}) << "no temporary file is left";

    const std::vector<unsigned char> second = Seal("two");
    EXPECT_EQ(StateOf(KeyPath()), created);
    EXPECT_EQ(Open(first), "one");
    EXPECT_EQ(Open(second), "two");
    EXPECT_EQ(Names(KeyDir()), std::set<std::string>{"key"});
}

TEST_F(KeyFileTest, UnprotectNeverCreatesAKey) {
    const std::vector<unsigned char> sealed = Seal("sealed");
    UseKeyDir(root_ + "/none");
    EXPECT_EQ(Open(sealed), std::nullopt);
    EXPECT_EQ(Mode(root_ + "/none"), -1);
}

// A valid key is made, then spoiled; after that both functions fail and the
// key file and its directory stay exactly as the test left them.
TEST_F(KeyFileTest, SpoiledKeyFileIsRefusedAndLeftAlone) {
    const bool root = geteuid() == 0;
    constexpr uid_t kOtherUser = 4242;
    // Each spoil returns whether it could be done.
    using Spoil = std::function<bool(const std::string& dir, const std::string& key,
                                     const std::string& spare)>;
    auto keyMode = [](mode_t mode) -> Spoil {
        return [=](auto&, auto& key, auto&) { return chmod(key.c_str(), mode) == 0; };
    };
    auto dirMode = [](mode_t mode) -> Spoil {
        return [=](auto& dir, auto&, auto&) { return chmod(dir.c_str(), mode) == 0; };
    };
    struct Case {
        const char* name;
        Spoil spoil;
        bool needsRoot = false;
    } cases[] = {
        {"readable by group", keyMode(0640)},
        {"readable by others", keyMode(0604)},
        {"writable by group", keyMode(0620)},
        {"writable by others", keyMode(0602)},
        {"empty", [](auto&, auto& key, auto&) { return WriteBytes(key, ""); }},
        {"one byte short",
         [](auto&, auto& key, auto&) { return WriteBytes(key, ReadBytes(key).substr(1)); }},
        {"one byte long",
         [](auto&, auto& key, auto&) { return WriteBytes(key, ReadBytes(key) + "x"); }},
        {"a directory",
         [](auto&, auto& key, auto&) {
             return unlink(key.c_str()) == 0 && mkdir(key.c_str(), 0700) == 0;
         }},
        {"a named pipe",
         [](auto&, auto& key, auto&) {
             return unlink(key.c_str()) == 0 && mkfifo(key.c_str(), 0600) == 0;
         }},
        {"a symbolic link to a valid key",
         [](auto&, auto& key, auto& spare) {
             return rename(key.c_str(), spare.c_str()) == 0 &&
                    symlink(spare.c_str(), key.c_str()) == 0;
         }},
        {"a dangling symbolic link",
         [](auto&, auto& key, auto& spare) {
             return unlink(key.c_str()) == 0 && symlink(spare.c_str(), key.c_str()) == 0;
         }},
        {"in a directory writable by group", dirMode(0770)},
        {"in a directory writable by others", dirMode(0777)},
        {"in a directory writable by others, sticky", dirMode(01777)},
        {"owned by another user",
         [](auto&, auto& key, auto&) { return chown(key.c_str(), kOtherUser, -1) == 0; }, true},
        {"in a directory of another user",
         [](auto& dir, auto&, auto&) { return chown(dir.c_str(), kOtherUser, -1) == 0; }, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("skipped without root: %s\n", c.name);
            continue;
        }
        const std::string dir = root_ + "/case" + std::to_string(index++);
        const std::string key = dir + "/key", spare = root_ + "/spare" + std::to_string(index);
        UseKeyDir(dir);
        const std::vector<unsigned char> sealed = Seal("before the damage");
        ASSERT_EQ(Open(sealed), "before the damage");

        ASSERT_TRUE(c.spoil(dir, key, spare));
        const PathState dirBefore = StateOf(dir), keyBefore = StateOf(key),
                        spareBefore = StateOf(spare);
        const std::set<std::string> namesBefore = Names(dir);

        std::vector<unsigned char> resealed = {1, 2, 3};
        EXPECT_FALSE(DataProtection::Protect("after the damage", resealed));
        EXPECT_TRUE(resealed.empty());
        EXPECT_EQ(Open(sealed), std::nullopt);

        EXPECT_EQ(StateOf(dir), dirBefore);
        EXPECT_EQ(StateOf(key), keyBefore);
        EXPECT_EQ(StateOf(spare), spareBefore);
        EXPECT_EQ(Names(dir), namesBefore);
    }
}

// Several processes protect at once in a key directory that does not exist
// yet: each child's seal opens in the parent, so all of them used one key.
TEST_F(KeyFileTest, ProcessesCreatingTheKeyAtOnceShareIt) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 2;
#else
    constexpr int kRounds = 8;
#endif
    constexpr int kChildren = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const std::string dir = root_ + "/race" + std::to_string(round);
        UseKeyDir(dir);
        std::vector<Chaine> texts;
        for (int i = 0; i < kChildren; ++i)
            texts.emplace_back(("child " + std::to_string(i)).c_str());

        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        std::vector<int> outputs;
        std::fflush(nullptr);
        for (int i = 0; i < kChildren; ++i) {
            // On a failure here the children already forked are still let go
            // and collected below.
            int output[2];
            if (pipe(output) != 0) {
                ADD_FAILURE() << "pipe";
                break;
            }
            const pid_t pid = fork();
            if (pid < 0) {
                ADD_FAILURE() << "fork";
                close(output[0]);
                close(output[1]);
                break;
            }
            if (pid == 0) {
                close(start[1]);
                close(output[0]);
                char go;
                // End of file comes once the parent has forked every child.
                if (read(start[0], &go, 1) != 0) _exit(2);
                std::vector<unsigned char> sealed;
                const bool sealedOk = DataProtection::Protect(texts[i], sealed);
                WriteAll(output[1], sealed);
                _exit(sealedOk ? 0 : 1);
            }
            close(output[1]);
            children.push_back(pid);
            outputs.push_back(output[0]);
        }
        close(start[0]);
        close(start[1]);  // and they all go

        for (std::size_t i = 0; i < children.size(); ++i) {
            const std::vector<unsigned char> sealed = ReadToEnd(outputs[i]);
            close(outputs[i]);
            int status = 0;
            EXPECT_EQ(waitpid(children[i], &status, 0), children[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
            EXPECT_EQ(Open(sealed), std::string(texts[i].Text())) << "child " << i;
        }
        EXPECT_EQ(Names(dir), std::set<std::string>{"key"});
        EXPECT_EQ(Mode(dir + "/key"), 0600);
    }
}

TEST_F(KeyFileTest, ThreadsCreatingTheKeyAtOnceShareIt) {
    constexpr int kThreads = 8;
    std::vector<std::vector<unsigned char>> seals(kThreads);
    std::vector<int> results(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            results[i] =
                DataProtection::Protect(("thread " + std::to_string(i)).c_str(), seals[i]) ? 1 : 0;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(testing::Message() << "thread " << i);
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(Open(seals[i]), "thread " + std::to_string(i));
    }
    EXPECT_EQ(Names(KeyDir()), std::set<std::string>{"key"});
}

// The clear text goes nowhere but into the seal's encrypted bytes: not into
// any file of the key location (under the default HOME location and under
// PYLO_KEY_DIR), nor to the standard output or error of the process doing the
// work, a child here whose outputs go to a file.
TEST_F(KeyFileTest, ClearTextReachesNoFileAndNoOutput) {
    const std::string password = "Pr\xE9s-secret/Pa55word-0123456789";
    const std::string outputFile = root_ + "/output.txt";
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        bool ok = true;
        for (const bool home : {false, true}) {
            if (home) unsetenv("PYLO_KEY_DIR");
            std::vector<unsigned char> sealed;
            Chaine clear;
            ok = DataProtection::Protect(password.c_str(), sealed) &&
                 DataProtection::Unprotect(sealed.data(), sealed.size(), clear) &&
                 clear == password.c_str();
            if (!ok) break;
            // Open a seal that fails as well: no failure path prints either.
            sealed.back() ^= 1;
            ok = !DataProtection::Unprotect(sealed.data(), sealed.size(), clear);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_EQ(Mode(KeyPath()), 0600);
    ASSERT_EQ(Mode(root_ + "/home/.local/share/pylo/key"), 0600);
    EXPECT_EQ(ReadBytes(outputFile), "");
    int files = 0;
    for (const std::string& path : Tree(root_)) {
        const std::string full = root_ + "/" + path;
        if (!std::filesystem::is_regular_file(full)) continue;
        ++files;
        EXPECT_EQ(ReadBytes(full).find(password.substr(0, 12)), std::string::npos) << path;
    }
    EXPECT_EQ(files, 3);  // both key files and the output
}

}  // namespace
}  // namespace pylo
