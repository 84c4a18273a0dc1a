#include "platform/tesmo/mime/GMimeLibrary.h"

#include <mutex>

namespace EMapi {

namespace {
std::once_flag initOnce;
std::once_flag optionsOnce;
GMimeParserOptions* sharedOptions = nullptr;
}  // namespace

void GMimeLibrary::Init() {
    std::call_once(initOnce, [] { g_mime_init(); });
}

GMimeParserOptions* GMimeLibrary::ParserOptions() {
    Init();
    std::call_once(optionsOnce, [] {
        GMimeParserOptions* options = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_allow_addresses_without_domain(options, TRUE);
        const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(options, fallback);
        sharedOptions = options;
    });
    return sharedOptions;
}

}  // namespace EMapi
