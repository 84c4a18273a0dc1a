// pylo-example-host: a small host of the library, to read as an example and
// to try an exchange between two installations by hand.
//
//   pylo-example-host APP SITE FOLDER setup [PROVIDER [LOGIN]]
//   pylo-example-host APP SITE FOLDER send ADDRESS TO-FOLDER REFERENCE TEXT [FILE...]
//   pylo-example-host APP SITE FOLDER receive [SECONDS]
//
// APP, SITE and FOLDER are this installation's identity values (the host's
// short name, its site and its open company folder), published before the
// library reads any of them.
//
//   setup    chooses the provider, a name of the providers files (none or ""
//            for their default one); with LOGIN, turns explicit login on as
//            LOGIN with the password read from standard input (never from
//            the command line); saves the settings, the password sealed.
//   send     sends one order (Data "ORDER", Version 1) to the installation
//            of the same application that receives mail at ADDRESS and has
//            the company folder TO-FOLDER; the FILEs go along as data files
//            and stay the caller's.
//   receive  polls the inbox once, or every second for SECONDS, with the
//            criteria own folder, own application and Data "ORDER" or empty;
//            prints each message accepted, takes its files over (their paths
//            are printed) and deletes its mail.
//
// Texts are passed through as Windows-1252 bytes. Exit status 0; 1 when the
// settings cannot be read, or setup or send failed; 2 for a usage error.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/Chaine.h"
#include "foundation/GlobalDico.h"
#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/providers/EMapiSetting.h"

namespace {

using pylo::Chaine;

int Usage() {
    std::fputs(
        "usage: pylo-example-host APP SITE FOLDER setup [PROVIDER [LOGIN]]\n"
        "       pylo-example-host APP SITE FOLDER send ADDRESS TO-FOLDER REFERENCE TEXT"
        " [FILE...]\n"
        "       pylo-example-host APP SITE FOLDER receive [SECONDS]\n",
        stderr);
    return 2;
}

void Warn(const char* what, const Chaine& why) {
    std::fprintf(stderr, "pylo-example-host: %s%s%s\n", what, why.IsEmpty() ? "" : ": ",
                 why.Text());
}

int Failed(const char* what, const Chaine& why = Chaine()) {
    Warn(what, why);
    return 1;
}

// A count of seconds in decimal; -1 for anything else.
long Seconds(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 ? value : -1;
}

// One line of standard input, not echoed when it is a terminal.
std::string ReadSecretLine() {
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return line;
}

int Setup(PyloManager& manager, const Chaine& provider, const Chaine& login) {
    if (!provider.IsEmpty()) {
        // SetProvider keeps the provider held for a name this machine does
        // not know: check the name first.
        EMapi::EMapiSetting installed;
        if (!installed.ReadSettings() || installed.Find(provider) == nullptr)
            return Failed("no mail provider of that name is installed");
    }
    manager.SetProvider(provider);
    if (login.IsEmpty()) {
        manager.SetLoginInfos(false, false, Chaine(), Chaine());
    } else {
        std::string password = ReadSecretLine();
        manager.SetLoginInfos(false, true, login,
                              Chaine(password.data(), static_cast<std::uint32_t>(password.size())));
        explicit_bzero(password.data(), password.size());
    }
    if (!manager.SaveSettings()) return Failed("the settings cannot be saved");
    return 0;
}

int Send(PyloManager& manager, char** args, int count) {
    PyloMsg msg;  // from this installation, to the same application
    // No display name, no code; no site: the receiver takes its own.
    msg.Recipient().Set(Chaine(), args[0], Chaine(), Chaine(), msg.Sender().App(), args[1]);
    msg.Data() = "ORDER";
    msg.Reference() = args[2];
    msg.Version() = 1;
    msg.SetSubject(Chaine("Order ") + args[2]);
    msg.SetBody(args[3]);
    // false: the files stay the caller's, the library never removes them.
    for (int i = 4; i < count; ++i) msg.AddFile(args[i], false);
    if (!manager.SendMessage(msg)) return Failed("not sent", manager.LastError());
    return 0;
}

void Print(PyloMsg& msg) {
    const PyloRecipient& from = msg.Sender();
    std::printf("from %s <%s> site %s app %s folder %s\n", from.Recipient().Name().Text(),
                from.Recipient().Address().Text(), from.Site().Text(), from.App().Text(),
                from.Folder().Text());
    std::printf("data %s reference %s version %u\n", msg.Data().Text(), msg.Reference().Text(),
                msg.Version());
    std::printf("subject %s\n%s\n", msg.GetSubject().Text(), msg.GetBody().Text());
    // true: the files are taken over, so they outlive msg; moving them to
    // where they belong is the host's job.
    for (const Chaine& path : msg.GetFiles(true)) std::printf("file %s\n", path.Text());
}

int Receive(PyloManager& manager, long seconds) {
    manager.ResetCriteria(true, true);   // own folder, own application
    manager.SetDataCriteria("ORDER;#");  // "#": an empty Data
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Forced: this loop is the timer. A host that calls ParseIncoming(false)
        // from its own timer lets the polling settings decide instead.
        const bool pending = manager.ParseIncoming(true);
        if (!manager.LastError().IsEmpty()) Warn("scan", manager.LastError());
        while (pending) {
            PyloMsg msg;  // a new one each time: nothing left from the last
            if (!manager.GetMessage(msg)) break;
            Print(msg);
            // Deleted, or the next scan offers it again.
            if (!manager.DeleteMessage(msg)) Warn("not deleted", manager.LastError());
        }
        if (std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    const std::string command = argv[4];

    // The identity comes first: the library keeps the first short name it
    // reads.
    pylo::GlobalDico& dico = pylo::GlobalDico::Process();
    dico.Set("App.ShortName", argv[1]);
    dico.Set("Site.Name", argv[2]);
    dico.Set("Folder.Society", argv[3]);

    PyloManager manager;
    if (!manager.LoadSettings()) return Failed("the settings cannot be read");
    if (command == "setup" && argc <= 7)
        return Setup(manager, argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "");
    if (command == "send" && argc >= 9) return Send(manager, argv + 5, argc - 5);
    if (command == "receive" && argc <= 6) {
        const long seconds = argc > 5 ? Seconds(argv[5]) : 0;
        if (seconds >= 0) return Receive(manager, seconds);
    }
    return Usage();
}
