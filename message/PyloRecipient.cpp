/*
 * Stores one party's mail recipient and four texts, and carries them to and from an INI section
 * under six fixed keys that the writing and reading methods must spell alike.
 */
#include "message/PyloRecipient.h"

using pylo::Chaine;

PyloRecipient::PyloRecipient() : recipient_(Chaine(), Chaine()) {}

PyloRecipient::PyloRecipient(const PyloRecipient& other) = default;

PyloRecipient& PyloRecipient::operator=(const PyloRecipient& other) = default;

PyloRecipient::~PyloRecipient() = default;

bool PyloRecipient::Set(const EMapi::ERecipient& recipient, const Chaine& code, const Chaine& site,
                        const Chaine& app, const Chaine& folder) {
    recipient_ = recipient;
    code_ = code;
    site_ = site;
    app_ = app;
    folder_ = folder;
    return true;
}

bool PyloRecipient::Set(const Chaine& name, const Chaine& address, const Chaine& code,
                        const Chaine& site, const Chaine& app, const Chaine& folder) {
    const EMapi::ERecipient recipient(name, address);
    return Set(recipient, code, site, app, folder);
}

EIniFile::SectionDesc PyloRecipient::AsSection() const {
    EIniFile::SectionDesc section;
    // NamedLine creates the key and returns a reference to assign through; the section sorts by
    // key, so iteration gives Address, App, Code, Folder, Name, Site.
    section.NamedLine("Name") = recipient_.Name();
    section.NamedLine("Address") = recipient_.Address();
    section.NamedLine("Code") = code_;
    section.NamedLine("Site") = site_;
    section.NamedLine("App") = app_;
    section.NamedLine("Folder") = folder_;
    return EIniFile::SectionDesc(section);
}

bool PyloRecipient::FromSection(const EIniFile::SectionDesc& section) {
    // Lookups create nothing and yield empty text for a missing key, so a section without "Site"
    // clears the old site_.
    const Chaine address = section["Address"];
    const Chaine name = section["Name"];
    recipient_.SetRecipient(name, address);
    code_ = section["Code"];
    site_ = section["Site"];
    app_ = section["App"];
    folder_ = section["Folder"];
    return true;
}
