// A host with the memory across restarts on, for the kill test
// (ManagerMemoryKillTest.cpp): one run scans, fetches every order and deals
// with each, writing what it did to a journal as it goes.
//
//   manager_memory_host SYSTEM_PROVIDERS_FILE JOURNAL
//
// Journal lines, each written (unbuffered, appended) once its step is done:
//   offer <reference> <0|1>   GetMessage returned it; 1 for a redelivery
//   deleted <reference>       DeleteMessage deleted it
//   discarded <reference>     DiscardMessage set it aside
//   done                      the run ended
// A redelivery is deleted. Otherwise the reference's number decides: 0 and 1
// (modulo 4) deleted, 2 set aside, 3 kept in the mailbox.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "manager/PyloManager.h"
#include "message/PyloMsg.h"
#include "platform/tesmo/providers/EMapiSetting.h"

namespace {

int journal = -1;

void Note(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(journal, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::_Exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    journal = ::open(argv[2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (journal < 0 || !EMapi::EMapiSetting::SetSystemProvidersFile(argv[1])) return 2;
    PyloManager manager;
    if (!manager.LoadSettings()) return 2;
    manager.SetMemory(true);
    manager.SetDataCriteria("ORDER");
    manager.ParseIncoming(true);
    for (;;) {
        PyloMsg msg;
        if (!manager.GetMessage(msg)) break;
        const std::string reference(msg.Reference().Text(), msg.Reference().Length());
        Note("offer " + reference + (msg.Redelivered() ? " 1" : " 0"));
        const long number = std::strtol(reference.c_str() + 1, nullptr, 10);
        if (msg.Redelivered() || number % 4 < 2) {
            if (manager.DeleteMessage(msg)) Note("deleted " + reference);
        } else if (number % 4 == 2) {
            manager.DiscardMessage(msg);
            Note("discarded " + reference);
        }
    }
    Note("done");
    return 0;
}
