#include "tools/pylo/Terminal.h"

#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/tesmo/mime/Windows1252.h"

namespace pylo::tools {

pylo::Chaine FromUtf8(const std::string& text) {
    return EMapi::Windows1252::FromUtf8(text);
}

std::string ToUtf8(const pylo::Chaine& text) {
    return EMapi::Windows1252::ToUtf8(text);
}

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

namespace {

// One line from fd, without its line end; false at end of input before any
// character.
bool ReadLine(int fd, std::string& line_r) {
    line_r.clear();
    char c = 0;
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return any;
        any = true;
        if (c == '\n') break;
        line_r.push_back(c);
    }
    if (!line_r.empty() && line_r.back() == '\r') line_r.pop_back();
    return true;
}

}  // namespace

bool ReadPassword(bool fromStandardInput, std::string& password_r, std::string& error_r) {
    if (fromStandardInput) {
        if (ReadLine(STDIN_FILENO, password_r)) return true;
        error_r = "no password on standard input";
        return false;
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        error_r = "no terminal to ask the password on (use --password-stdin)";
        return false;
    }
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        ::close(tty);
        error_r = "the terminal cannot be read";
        return false;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    static const char kPrompt[] = "Password: ";
    if (::write(tty, kPrompt, sizeof kPrompt - 1) < 0 || ::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
        ::close(tty);
        error_r = "the terminal cannot be set";
        return false;
    }
    const bool read = ReadLine(tty, password_r);
    ::tcsetattr(tty, TCSAFLUSH, &saved);
    ::close(tty);
    if (!read) error_r = "no password given";
    return read;
}

void Wipe(std::string& text) {
    if (!text.empty()) ::explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace pylo::tools
