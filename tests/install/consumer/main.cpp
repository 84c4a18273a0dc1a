// A host of the installed Pylo: publishes its identity in the process
// dictionary, makes a message with a subject and a data file and turns it
// into a mail with ToMsg, without sending it. Prints OK when the mail is the
// one the message describes, else what differs, with exit status 1.
#include <cstdio>
#include <fstream>
#include <string>

#include "foundation/ChaineFile.h"
#include "foundation/GlobalDico.h"
#include "message/PyloMsg.h"

namespace {

std::string Str(const pylo::Chaine& text) {
    return std::string(text.Text(), text.Length());
}

bool Expect(bool condition, const char* what) {
    if (!condition) std::printf("not as expected: %s\n", what);
    return condition;
}

}  // namespace

int main() {
    // The identity lives in this program's copy of the foundation; the
    // library reads it through the process dictionary.
    pylo::GlobalDico& dico = pylo::GlobalDico::Process();
    dico.Set("App.ShortName", "Compta");
    dico.Set("Site.Name", "SITE-A");
    dico.Set("Folder.Society", "DOS1");

    const pylo::Chaine data = pylo::TempFileName("DAT");
    if (!Expect(!data.IsEmpty(), "a temporary data file")) return 1;
    std::ofstream(Str(data)) << "invoice 42\n";

    bool ok = true;
    {
        PyloMsg message;
        message.Recipient().Set("Bob", "bob@site-b.example", "R-2", "SITE-B", "Paie", "DOS2");
        message.Data() = "Facture";
        message.SetSubject("Invoice 42");
        message.AddFile(data, false);

        EMapi::EMessage mail;
        EMapi::EListRecipients list;
        ok = Expect(message.ToMsg(mail, list), "ToMsg succeeds");
        ok = Expect(message.Sender().App() == "Compta" && message.Sender().Site() == "SITE-A",
                    "the sender is the published identity") && ok;
        ok = Expect(message.GetSubject() == "Invoice 42", "the subject text") && ok;
        ok = Expect(mail.Attachments().Size() == 2, "the data file and the header attached") && ok;
        if (mail.Attachments().Size() == 2) {
            ok = Expect(mail.Attachments()[0].PathName() == data, "the data file first") && ok;
            ok = Expect(mail.Attachments()[1].DisplayName() == "PYLO.ini", "the header last") && ok;
        }
        ok = Expect(list.To().Size() == 1 && list.To()[0].Address() == "bob@site-b.example",
                    "the recipient's address") && ok;
    }
    std::remove(data.Text());
    if (ok) std::printf("OK\n");
    return ok ? 0 : 1;
}
