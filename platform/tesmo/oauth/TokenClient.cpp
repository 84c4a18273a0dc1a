#include "platform/tesmo/oauth/TokenClient.h"

#include <curl/curl.h>
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tesmo/backend/SigpipeGuard.h"
#include "platform/tesmo/tls/CurlTls.h"

namespace EMapi {

namespace {

// A string whose bytes are zeroed when it goes. Its room is reserved
// beforehand by the owner, so that it never moves and leaves no copy behind.
class WipedText {
public:
    explicit WipedText(std::size_t room) { text_.reserve(room); }
    ~WipedText() { explicit_bzero(text_.data(), text_.capacity()); }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    std::string& get() { return text_; }

private:
    std::string text_;
};

// The answer as it comes, kept to one byte past what TokenAnswer reads.
struct Received {
    WipedText body{TokenAnswer::kMaxAnswerBytes + 1};
    bool cut = false;
};

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    std::string& body = received->body.get();
    const std::size_t room = TokenAnswer::kMaxAnswerBytes + 1 - body.size();
    const std::size_t n = size * count;
    body.append(data, std::min(n, room));
    if (n <= room) return n;
    // Stops the transfer: the rest is never read.
    received->cut = true;
    return 0;
}

bool Unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::size_t FormBytes(const std::vector<TokenClient::Field>& form) {
    std::size_t bytes = 0;
    for (const TokenClient::Field& field : form)
        bytes += 3 * (field.name.size() + field.value.size()) + 2;
    return bytes;
}

// application/x-www-form-urlencoded, every byte but the unreserved ones
// percent-encoded.
void Encode(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (Unreserved(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
}

// The parts of a URL that curl_url() took apart.
class ParsedUrl {
public:
    explicit ParsedUrl(const std::string& text) : url_(curl_url()) {
        ok_ = url_ != nullptr && curl_url_set(url_, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    }
    ~ParsedUrl() {
        if (url_ != nullptr) curl_url_cleanup(url_);
    }
    ParsedUrl(const ParsedUrl&) = delete;
    ParsedUrl& operator=(const ParsedUrl&) = delete;

    bool Ok() const { return ok_; }
    // The part, or empty when the URL has none.
    std::string Part(CURLUPart part, unsigned flags = 0) const {
        char* value = nullptr;
        if (!ok_ || curl_url_get(url_, part, &value, flags) != CURLUE_OK || value == nullptr)
            return {};
        std::string out(value);
        curl_free(value);
        return out;
    }
    bool Has(CURLUPart part) const {
        char* value = nullptr;
        const bool has = ok_ && curl_url_get(url_, part, &value, 0) == CURLUE_OK;
        curl_free(value);
        return has;
    }

private:
    CURLU* url_;
    bool ok_ = false;
};

std::string Printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 200)) {
        const auto u = static_cast<unsigned char>(c);
        out += u >= 0x20 && u < 0x7F ? c : '?';
    }
    return out;
}

}  // namespace

std::string TokenClient::EndpointProblem(const std::string& endpoint) {
    for (const char c : endpoint) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return "its address holds a blank, a control byte or non-ASCII";
    }
    const ParsedUrl url(endpoint);
    if (!url.Ok()) return "its address is not a URL";
    std::string scheme = url.Part(CURLUPART_SCHEME);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "https") return "its address is not https://";
    if (url.Has(CURLUPART_USER) || url.Has(CURLUPART_PASSWORD))
        return "its address holds a user or a password";
    if (url.Part(CURLUPART_HOST).empty()) return "its address names no host";
    return {};
}

void TokenClient::Post(const std::string& endpoint, const pylo::Chaine& caFile, long timeoutSeconds,
                       const std::vector<Field>& form, Endpoint kind, TokenAnswer& answer_r) {
    answer_r.Wipe();
    const std::string problem = EndpointProblem(endpoint);
    const ParsedUrl url(problem.empty() ? endpoint : std::string());
    const std::string host = url.Part(CURLUPART_HOST);
    // An address that is refused is not repeated: it may hold login data.
    const std::string where = problem.empty() ? "https://" + host + ":" +
                                                    url.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT) +
                                                    url.Part(CURLUPART_PATH)
                                              : std::string("cannot be asked");
    auto unreachable = [&](const std::string& why) {
        answer_r.outcome = TokenOutcome::Unreachable;
        answer_r.error = "the authorization server " + where + ": " + why;
    };
    if (!problem.empty()) return unreachable(problem);
    if (!CurlTls::Ready()) return unreachable("libcurl could not be initialised");

    WipedText body(FormBytes(form));
    for (const Field& field : form) {
        if (!body.get().empty()) body.get() += '&';
        Encode(field.name, body.get());
        body.get() += '=';
        Encode(field.value, body.get());
    }

    Received received;
    char curlError[CURL_ERROR_SIZE] = "";
    CURLcode result;
    long status = 0;
    std::string refusal;
    {
        SigpipeGuard noSigpipe;
        const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                         &curl_easy_cleanup);
        CURL* curl = handle.get();
        if (curl == nullptr) return unreachable("libcurl could not make a handle");
        const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Accept: application/json"), &curl_slist_free_all);
        // The form goes with the request: no wait for "100 Continue".
        if (headers == nullptr || curl_slist_append(headers.get(), "Expect:") == nullptr)
            return unreachable("out of memory");

        bool ok = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError) == CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(curl, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, endpoint.c_str());
        set(CURLOPT_PROTOCOLS_STR, "https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        set(CURLOPT_NOSIGNAL, 1L);
        ok = ok && CurlTls::Apply(curl, caFile);
        set(CURLOPT_TIMEOUT, std::max(timeoutSeconds, 1L));
        set(CURLOPT_CONNECTTIMEOUT, std::max(timeoutSeconds, 1L));
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_USERAGENT, "Pylo");
        // libcurl reads the form from the buffer, which outlives the call.
        set(CURLOPT_POSTFIELDS, body.get().c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.get().size()));
        set(CURLOPT_WRITEFUNCTION, &OnWrite);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&received));
        if (!ok) return unreachable("libcurl refused an option");

        result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR)
            refusal = CurlTls::Refusal(curl, host, caFile);
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && received.cut)) {
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT:
                return unreachable("no complete answer within " +
                                   std::to_string(std::max(timeoutSeconds, 1L)) + " s");
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
                if (!refusal.empty()) return unreachable(refusal);
                break;
            case CURLE_SSL_CACERT_BADFILE:
                if (!caFile.IsEmpty())
                    return unreachable("the CA file " + Printable(caFile.Text()) +
                                       " cannot be read");
                break;
            default:
                break;
        }
        return unreachable(*curlError != '\0' ? Printable(curlError) : curl_easy_strerror(result));
    }
    if (kind == Endpoint::Token)
        TokenAnswer::ReadToken(status, received.body.get(), answer_r);
    else
        TokenAnswer::ReadDevice(status, received.body.get(), answer_r);
}

}  // namespace EMapi
