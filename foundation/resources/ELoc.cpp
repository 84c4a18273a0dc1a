/*
 * Turns the process's locale variables into a language id and keeps it in one shared object. The
 * first Instance call goes through g_locale to CreateLocale, which reads the environment and maps
 * the name; later changes to the variables do not alter the object.
 */
#include "foundation/resources/ELoc.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "foundation/process/NamedObject.h"

namespace pylo {

namespace {

// Creation reads the environment only: it asks for no other named object.
void* CreateLocale() { return new (std::nothrow) ELoc{ELoc::LanguageOfLocale(ELoc::LocaleFromEnvironment())}; }
void DestroyLocale(void* locale) { delete static_cast<ELoc*>(locale); }

// One locale object for the whole process, whichever module asks first.
constinit NamedObject g_locale("ELoc", &CreateLocale, &DestroyLocale);

}  // namespace

ELoc& ELoc::Instance() { return *static_cast<ELoc*>(g_locale.Get()); }

std::uint16_t ELoc::LanguageOfLocale(const char* name) {
    if (name == nullptr) return kNeutral;
    // Without any of these characters the whole name is the code: "fr_CH.UTF-8" gives length 2,
    // while "C" gives 1 and matches no entry.
    const std::size_t length = std::strcspn(name, "_.@");
    struct Language {
        const char* code;
        std::uint16_t id;
    };
    static constexpr Language kLanguages[] = {
        {"fr", kFrench}, {"de", kGermanSwiss}, {"es", kSpanish}};
    for (const Language& language : kLanguages) {
        if (length == std::strlen(language.code) &&
            std::strncmp(name, language.code, length) == 0) {
            return language.id;
        }
    }
    return kNeutral;
}

const char* ELoc::LocaleFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // The pointer belongs to the environment, so the caller must not free it.
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

}  // namespace pylo
