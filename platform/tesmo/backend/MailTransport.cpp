#include "platform/tesmo/backend/MailTransport.h"

#include <string>

namespace EMapi {

pylo::Chaine MailTransport::TooLargeText(std::uint64_t size, const SizeLimit& limit) {
    const std::uint64_t excess = size > limit.bytes ? size - limit.bytes : 0;
    const std::string text =
        "the mail is " + std::to_string(size) + " bytes, " + std::to_string(excess) +
        " bytes more than the limit of " + std::to_string(limit.bytes) + " bytes that " +
        (limit.announced ? "the server announces" : "the provider sets") + "; nothing was sent";
    return pylo::Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

bool MailTransport::FitsProviderLimit(const MapiManager& provider, std::uint64_t size,
                                      pylo::Chaine& error_r, SizeLimit* limit_r) {
    SizeLimit limit;
    limit.bytes = provider.MaxMessageSize();
    if (limit_r != nullptr) *limit_r = limit;
    if (limit.bytes == 0 || size <= limit.bytes) return true;
    limit.exceeded = true;
    if (limit_r != nullptr) *limit_r = limit;
    error_r = TooLargeText(size, limit);
    return false;
}

}  // namespace EMapi
