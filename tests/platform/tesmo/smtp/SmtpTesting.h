// What the SmtpTransport tests share: test mails in a temporary folder,
// providers, and a scripted SMTP server for LoopbackServer that records what
// the client sent.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Chaine.h"
#include "platform/tesmo/providers/MapiManager.h"
#include "tests/support/LoopbackServer.h"

namespace EMapi::smtp_testing {

inline std::string Str(const pylo::Chaine& s) {
    return std::string(s.Text(), s.Length());
}

// A private temporary folder, removed with what it holds.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/pylo-smtp-test-XXXXXX";
        if (mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        for (const std::string& file : files_) std::remove(file.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }

    // Writes content to a new file of the folder; its path.
    std::string Write(const std::string& name, const std::string& content) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        files_.push_back(file);
        return file;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// A text no other test (of this process or another) uses, for subjects and
// message ids.
inline std::string UniqueMarker(const char* what) {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           "-" + std::to_string(++counter);
}

// A small RFC 5322 mail with CR LF lines. Date and Message-ID are there so
// that the submission server adds none; body is taken as it is.
inline std::string TestMail(const std::string& marker, const std::string& from,
                            const std::string& to, const std::string& body) {
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + marker +
           "\r\nDate: Mon, 06 May 2024 10:00:00 +0000\r\nMessage-ID: <" + marker +
           "@pylo.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=us-ascii\r\n\r\n" +
           body;
}

// A body whose lines test the dot-stuffing: a lone ".", a "..", a line
// starting with a dot, and the end-of-data sequence in the middle.
inline std::string DottedBody() {
    return "first line\r\n.\r\n..\r\n.leading dot\r\nbefore\r\n.\r\nafter\r\n. \r\nlast line\r\n";
}

inline MapiManager Provider(const std::string& transport, MapiManager::StartTls mode,
                            const std::string& caFile = "", std::uint32_t timeout = 10) {
    MapiManager provider;
    provider.SetTransport(transport.c_str());
    provider.SetStartTlsMode(mode);
    provider.SetCaFile(caFile.c_str());
    provider.SetTimeout(timeout);
    return provider;
}

// A scripted SMTP server: answers each command as a cooperative submission
// server would, unless Override gives an answer of its own, and records
// every line the client sent (commands and message lines). Use it through
// Reply(), as a LoopbackServer::Script; it serves one session at a time.
class SmtpScript {
public:
    using LoopbackServer = pylo::testing_support::LoopbackServer;
    // Answers line (without CR LF) itself when it returns something that is
    // not empty. inData: the line is part of the message.
    using Override = std::function<std::string(const std::string& line, bool inData)>;

    explicit SmtpScript(std::string ehlo, Override override = nullptr)
        : ehlo_(std::move(ehlo)), override_(std::move(override)) {}

    static constexpr const char* kGreeting = "220 loopback ESMTP test\r\n";
    static constexpr const char* kEhloWithAuth =
        "250-loopback\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
    static constexpr const char* kEhloWithStartTls =
        "250-loopback\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";

    pylo::testing_support::LoopbackServer::Reply Reply() {
        return [this](const std::string& line) { return Answer(line); };
    }

    std::string Answer(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        if (override_) {
            std::string own = override_(line, inData_);
            if (!own.empty()) {
                // The session ends with a hang-up; the next one starts anew.
                if ((inData_ && line == ".") || own == LoopbackServer::kHangUp) inData_ = false;
                if (own == LoopbackServer::kHangUp) inAuth_ = false;
                return own;
            }
        }
        if (inData_) {
            if (line == ".") {
                inData_ = false;
                return "250 2.0.0 queued\r\n";
            }
            data_.push_back(line);
            return "";
        }
        if (inAuth_) {
            inAuth_ = false;
            return "235 2.7.0 accepted\r\n";
        }
        const std::string verb = Upper(line.substr(0, line.find(' ')));
        if (verb == "EHLO") return ehlo_;
        if (verb == "HELO") return "250 loopback\r\n";
        if (verb == "AUTH") {
            inAuth_ = true;
            return "334 \r\n";
        }
        if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP")
            return "250 2.1.0 ok\r\n";
        if (verb == "DATA") {
            inData_ = true;
            return "354 go on\r\n";
        }
        if (verb == "QUIT") return "221 2.0.0 bye\r\n";
        return "502 5.5.2 not here\r\n";
    }

    // Every line the client sent, in order.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The message lines, as they came (still dot-stuffed).
    std::vector<std::string> Data() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    // Whether a command starting with verb (upper case) came.
    bool Got(const std::string& verb) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& line : lines_) {
            if (Upper(line.substr(0, verb.size())) == verb) return true;
        }
        return false;
    }

private:
    static std::string Upper(std::string text) {
        for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return text;
    }

    const std::string ehlo_;
    const Override override_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::string> data_;
    bool inData_ = false;
    bool inAuth_ = false;
};

// The peak resident size of this process in kB, from /proc/self/status.
inline long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Starts the peak resident size anew from the current one; false when the
// kernel does not allow it.
inline bool ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace EMapi::smtp_testing
