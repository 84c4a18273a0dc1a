// ELoc: the locale of the process, as far as Pylo uses it.
//
// For now one field matters: the system language, the language id under which
// string and dialog resources are looked up first (see LoadString.h). It is
// taken once, when the object is created, from the POSIX locale variables:
// the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty. Its
// language code (the letters before any "_", "." or "@") selects the id:
//
//   fr  (fr_FR, fr_CH, fr_CA, ...)    1036  French
//   de  (de_CH, de_DE, de_AT, ...)    2055  German (Switzerland)
//   es  (es_ES, es_MX, ...)           1034  Spanish
//   anything else, or nothing set     0     language-neutral
//
// Every German locale maps to 2055, the one German the resources carry. The
// code is compared whole, so that a locale such as "frr_DE" (North Frisian)
// is not taken for French. setlocale() is never called: the locale need not
// be installed.
//
// ELoc is one object for the whole process, "ELoc", shared by every module
// through NamedObject: the first module to load a string creates it. It stays
// a plain struct with the language as its first field, the layout the modules
// agree on.
#pragma once

#include <cstdint>

namespace pylo {

struct ELoc {
    static constexpr std::uint16_t kNeutral = 0;
    static constexpr std::uint16_t kFrench = 1036;
    static constexpr std::uint16_t kGermanSwiss = 2055;
    static constexpr std::uint16_t kSpanish = 1034;

    // The system language id. Read only; tests may set it.
    std::uint16_t language;

    // The process's locale object, created by the first module that asks.
    static ELoc& Instance();

    // The language id of a locale name as found in the variables; null or
    // empty gives kNeutral.
    static std::uint16_t LanguageOfLocale(const char* name);
    // The value of the first of LC_ALL, LC_MESSAGES and LANG that is set and
    // not empty, or null.
    static const char* LocaleFromEnvironment();
};

}  // namespace pylo
