// The answers of an authorization server (TokenAnswer), as the token and the
// device endpoints' answers, each with the statuses a server may send: the
// reading never crashes, and what it accepts keeps to its rules. A granted
// answer's tokens and codes are printable ASCII without blanks and within
// their sizes, its lifetimes in range, its addresses https://; a refused one
// keeps no secret; and no error text holds a control byte or a token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tesmo/oauth/TokenAnswer.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using EMapi::TokenAnswer;
using EMapi::TokenOutcome;
using pylo::fuzz::FuzzCheck;

bool Clean(std::string_view text, std::size_t limit, bool blanks) {
    if (text.size() > limit) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || (!blanks && u == 0x20)) return false;
    }
    return true;
}

void CheckCommon(const TokenAnswer& answer) {
    FuzzCheck(Clean(answer.error, 400, true), "an error text is short and printable");
    if (answer.outcome != TokenOutcome::Granted) {
        FuzzCheck(
            answer.accessToken.empty() && answer.refreshToken.empty() && answer.deviceCode.empty(),
            "a refused answer keeps no secret");
        FuzzCheck(!answer.error.empty(), "a refused answer says why");
    }
    for (const std::string* secret :
         {&answer.accessToken, &answer.refreshToken, &answer.deviceCode}) {
        FuzzCheck(secret->size() < 8 || answer.error.find(*secret) == std::string::npos,
                  "no error text holds a token");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    for (const long status : {200L, 400L}) {
        TokenAnswer token;
        TokenAnswer::ReadToken(status, input, token);
        CheckCommon(token);
        if (token.outcome == TokenOutcome::Granted) {
            FuzzCheck(status == 200, "only a 200 grants");
            FuzzCheck(!token.accessToken.empty() &&
                          Clean(token.accessToken, TokenAnswer::kMaxTokenBytes, false),
                      "an access token is printable, without blanks, within its size");
            FuzzCheck(Clean(token.refreshToken, TokenAnswer::kMaxTokenBytes, false),
                      "a refresh token is printable, without blanks, within its size");
            FuzzCheck(token.expiresIn >= 0 && token.expiresIn <= TokenAnswer::kMaxSeconds,
                      "a lifetime is in range");
        }

        TokenAnswer device;
        TokenAnswer::ReadDevice(status, input, device);
        CheckCommon(device);
        if (device.outcome == TokenOutcome::Granted) {
            FuzzCheck(!device.deviceCode.empty() && !device.userCode.empty() &&
                          Clean(device.userCode, TokenAnswer::kMaxCodeBytes, false),
                      "the codes are there, the user code short and printable");
            FuzzCheck(device.verificationUri.rfind("https://", 0) == 0 &&
                          Clean(device.verificationUri, TokenAnswer::kMaxUriBytes, false),
                      "the address to show is https:// and printable");
            FuzzCheck(device.verificationUriComplete.empty() ||
                          device.verificationUriComplete.rfind("https://", 0) == 0,
                      "the complete address is https:// too");
            FuzzCheck(device.expiresIn >= 1 && device.interval >= 1 &&
                          device.interval <= TokenAnswer::kMaxSeconds,
                      "the device code's lifetime and poll interval are in range");
        }
    }
    return 0;
}
