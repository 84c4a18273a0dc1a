// PyloRecipient: one party of a message, the mail identity under which it
// sends or receives mail and its place among the installations of the host.
//
// Members, in order: the mail recipient (display name, address), Code (a free
// code, no accessor: written by Set and FromSection, read by AsSection), Site,
// App (the application's short name) and Folder (the company folder). Nothing
// is validated: any text, also empty, is accepted.
//
// In the PYLO.ini attachment a party is one section with the keys "Name",
// "Address", "Code", "Site", "App" and "Folder" (AsSection writes them all,
// FromSection reads them all; a missing key reads as empty). The section's
// name is the caller's.
//
// A value type; no operation fails (Set and FromSection return true). One
// object is used by one thread at a time; copies share string storage safely.
#pragma once

#include "foundation/Chaine.h"
#include "message/PyloExport.h"
#include "platform/pavrin/EIniFile.h"
#include "platform/tesmo/ERecipient.h"

class PYLO_EXPORT PyloRecipient {
public:
    // A mail recipient of two empty texts; Code, Site, App, Folder empty.
    PyloRecipient();
    PyloRecipient(const PyloRecipient& other);
    PyloRecipient& operator=(const PyloRecipient& other);
    ~PyloRecipient();

    EMapi::ERecipient& Recipient() { return recipient_; }
    const EMapi::ERecipient& Recipient() const { return recipient_; }
    pylo::Chaine& Site() { return site_; }
    const pylo::Chaine& Site() const { return site_; }
    pylo::Chaine& App() { return app_; }
    const pylo::Chaine& App() const { return app_; }
    pylo::Chaine& Folder() { return folder_; }
    const pylo::Chaine& Folder() const { return folder_; }

    // Assigns the mail recipient as a whole, then Code, Site, App, Folder.
    bool Set(const EMapi::ERecipient& recipient, const pylo::Chaine& code, const pylo::Chaine& site,
             const pylo::Chaine& app, const pylo::Chaine& folder);
    // The same with a mail recipient made of name (display name) and address.
    bool Set(const pylo::Chaine& name, const pylo::Chaine& address, const pylo::Chaine& code,
             const pylo::Chaine& site, const pylo::Chaine& app, const pylo::Chaine& folder);

    // A section holding the six keys, set in the order Name, Address, Code,
    // Site, App, Folder.
    EIniFile::SectionDesc AsSection() const;
    // Every member from the section's keys; an absent key gives an empty text.
    bool FromSection(const EIniFile::SectionDesc& section);

private:
    EMapi::ERecipient recipient_;
    pylo::Chaine code_;
    pylo::Chaine site_;
    pylo::Chaine app_;
    pylo::Chaine folder_;
};
