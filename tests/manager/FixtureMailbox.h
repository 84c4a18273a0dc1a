// FixtureMailbox: a mail user of the test servers' Dovecot that one test
// makes for itself, so that it can count and change a whole mailbox while
// other tests use the fixture's users.
//
// The constructor adds "<name>@<domain>" to Dovecot's user file (which
// Dovecot reads again when it changes) with a password made now, and makes
// its home with an empty Maildir INBOX owned by the mail user, as start.sh
// does for alice, bob and carol. Postfix does not know the user: mail for it
// is dropped into its Maildir (Drop). The destructor takes the user out of
// the file again and removes the home.
//
// Tests beside each other may make and remove users at once: every change of
// the user file holds an exclusive lock (flock on "users.lock" beside it),
// and a removal writes the file anew under another name and renames it over
// the old one, with its owner and mode, so that Dovecot never reads a file
// cut short.
//
// name must be made of letters, digits and "-" (it becomes a file name and a
// line of the user file); Ok() is false when it is not, or when the user
// could not be added.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "tests/fixture/mailservers/MailServers.h"

namespace pylo::manager_testing {

class FixtureMailbox {
public:
    FixtureMailbox(const testing_support::MailServers& servers, const std::string& name)
        : usersFile_(servers.stateDir + "/dovecot/users"),
          home_(servers.stateDir + "/mail/" + name),
          address_(name + "@" + servers.domain) {
        if (name.empty() ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
            return;
        }
        const passwd* mail = ::getpwnam("mail");
        if (mail == nullptr || std::filesystem::exists(home_)) return;
        std::random_device device;
        std::ostringstream password;
        for (int i = 0; i < 6; ++i) password << std::hex << device();
        password_ = password.str();
        const std::string maildir = Maildir();
        for (const std::string& dir :
             {home_, home_ + "/Maildir", maildir + "/cur", maildir + "/new", maildir + "/tmp"}) {
            if (::mkdir(dir.c_str(), 0700) != 0 ||
                ::chown(dir.c_str(), mail->pw_uid, mail->pw_gid) != 0) {
                return;
            }
        }
        const UsersLock lock(usersFile_);
        std::ofstream users(usersFile_, std::ios::app);
        users << address_ << ":{PLAIN}" << password_ << ":" << mail->pw_uid << ":" << mail->pw_gid
              << "::" << home_ << "::\n";
        users.close();
        ok_ = lock.Held() && static_cast<bool>(users);
    }

    ~FixtureMailbox() {
        if (!password_.empty()) {
            const UsersLock lock(usersFile_);
            std::ifstream in(usersFile_);
            std::string kept;
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind(address_ + ":", 0) != 0) kept += line + "\n";
            }
            in.close();
            struct stat info {};
            const std::string fresh = usersFile_ + ".new-" + std::to_string(::getpid());
            if (::stat(usersFile_.c_str(), &info) == 0) {
                std::ofstream(fresh, std::ios::trunc) << kept;
                if (::chown(fresh.c_str(), info.st_uid, info.st_gid) != 0 ||
                    ::chmod(fresh.c_str(), info.st_mode & 07777) != 0 ||
                    ::rename(fresh.c_str(), usersFile_.c_str()) != 0) {
                    ::unlink(fresh.c_str());
                }
            }
        }
        std::error_code ignored;
        if (!password_.empty()) std::filesystem::remove_all(home_, ignored);
    }

    FixtureMailbox(const FixtureMailbox&) = delete;
    FixtureMailbox& operator=(const FixtureMailbox&) = delete;

    bool Ok() const { return ok_; }
    // The login name too.
    const std::string& Address() const { return address_; }
    const std::string& Password() const { return password_; }
    std::string Maildir() const { return home_ + "/Maildir"; }

    // Puts a mail into new/ as delivered mail (written in tmp/, then moved),
    // owned by the mail user; false when it could not be written.
    bool Drop(const std::string& mail) const {
        const passwd* user = ::getpwnam("mail");
        const std::string name = std::to_string(::time(nullptr)) + ".P" +
                                 std::to_string(::getpid()) + "Q" + std::to_string(dropped_++) +
                                 ".pylo-fault";
        const std::string tmp = Maildir() + "/tmp/" + name;
        std::ofstream out(tmp, std::ios::binary);
        out << mail;
        out.close();
        return out && user != nullptr && ::chown(tmp.c_str(), user->pw_uid, user->pw_gid) == 0 &&
               ::chmod(tmp.c_str(), 0600) == 0 &&
               ::rename(tmp.c_str(), (Maildir() + "/new/" + name).c_str()) == 0;
    }

    // The mails in the INBOX: the files of new/ and cur/.
    std::size_t Count() const {
        std::size_t count = 0;
        for (const char* sub : {"/new", "/cur"}) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(Maildir() + sub, error)) {
                if (entry.is_regular_file()) ++count;
            }
        }
        return count;
    }

    // Makes Dovecot give the INBOX a new UIDVALIDITY, as after a mailbox was
    // made anew: its UID list gets the next UIDVALIDITY and no mail, and its
    // index goes. Only while no session has the mailbox open; false when the
    // list cannot be read or written.
    bool NewUidValidity() const {
        const std::string list = Maildir() + "/dovecot-uidlist";
        std::ifstream in(list);
        std::string version;
        std::string validity;
        if (!(in >> version >> validity) || validity.size() < 2 || validity[0] != 'V') return false;
        in.close();
        const unsigned long next = std::stoul(validity.substr(1)) + 1;
        for (const char* index : {"/dovecot.index", "/dovecot.index.log", "/dovecot.index.cache"})
            std::filesystem::remove(Maildir() + index);
        std::ofstream out(list, std::ios::trunc);
        out << "3 V" << next << " N1\n";
        out.close();
        return static_cast<bool>(out);
    }

private:
    // The exclusive lock on the user file's changes, for its scope.
    class UsersLock {
    public:
        explicit UsersLock(const std::string& usersFile)
            : fd_(::open((usersFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
            held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
        }
        ~UsersLock() {
            if (fd_ >= 0) ::close(fd_);
        }
        UsersLock(const UsersLock&) = delete;
        UsersLock& operator=(const UsersLock&) = delete;
        bool Held() const { return held_; }

    private:
        int fd_;
        bool held_ = false;
    };

    std::string usersFile_;
    std::string home_;
    std::string address_;
    std::string password_;
    bool ok_ = false;
    mutable int dropped_ = 0;
};

}  // namespace pylo::manager_testing
