// A DNS server on loopback for tests: dnsmasq (Debian's dnsmasq-base),
// answering for given TXT records and NXDOMAIN for any other name under the
// domains given as local, on 127.0.0.1 and a UDP port of the caller's. It
// reads no configuration, hosts file or resolv.conf and forwards nothing.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace pylo::testing_support {

class DnsmasqServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/dnsmasq";

    // The port of the DNS servers of this test run: the mail servers' base
    // (PYLO_MAIL_PORT_BASE, default 10000) plus offset, so that test runs
    // with different bases do not meet.
    static int PortFromBase(int offset) {
        const char* base = std::getenv("PYLO_MAIL_PORT_BASE");
        return (base != nullptr && *base != '\0' ? std::atoi(base) : 10000) + offset;
    }

    // records: name and text; a text longer than a DNS string (255 bytes)
    // is cut into several strings of one record, as a published key is.
    // localDomains: answered here alone (NXDOMAIN for unknown names).
    DnsmasqServer(int port, const std::vector<std::pair<std::string, std::string>>& records,
                  const std::vector<std::string>& localDomains)
        : port_(port) {
        std::vector<std::string> args = {kProgram,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(port),
                                         "--pid-file=",
                                         "--user=" + UserName()};
        for (const std::string& domain : localDomains) args.push_back("--local=/" + domain + "/");
        for (const auto& [name, text] : records) {
            std::string arg = "--txt-record=" + name;
            for (std::size_t at = 0; at < text.size(); at += 250) {
                arg += "," + text.substr(at, 250);
            }
            args.push_back(arg);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Ready once the port is taken (within five seconds), unless it ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ready_ = PortTaken(port);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~DnsmasqServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    DnsmasqServer(const DnsmasqServer&) = delete;
    DnsmasqServer& operator=(const DnsmasqServer&) = delete;

    bool Ready() const { return ready_; }
    // "127.0.0.1:port", as a resolver setting names it.
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Whether a UDP socket on 127.0.0.1:port is held already.
    static bool PortTaken(int port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                           errno == EADDRINUSE;
        close(fd);
        return taken;
    }

private:
    // dnsmasq started by root drops to "nobody" unless told to stay; told
    // the user it runs as, it stays that user.
    static std::string UserName() {
        const passwd* user = getpwuid(geteuid());
        return user != nullptr ? user->pw_name : "root";
    }

    int port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A UDP socket on loopback that reads queries and never answers.
class SilentDnsServer {
public:
    SilentDnsServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentDnsServer() {
        if (fd_ >= 0) close(fd_);
    }
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace pylo::testing_support
