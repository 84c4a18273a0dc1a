// A person approving a device sign-in on the test authorization server's own
// pages, as in a browser: the code entry page, the user code confirmed, the
// sign-in page with the mail password. One libcurl handle keeps the cookies
// of the pages; the server is checked against the test CA.
#pragma once

#include <curl/curl.h>

#include <string>

namespace pylo::testing_support {

// Walks through a device sign-in with one libcurl handle: it loads the code entry page, posts the
// user code with the page's xsrf value, takes the redirect target as the sign-in page and posts
// login and password there. The order is fixed, since each step needs the cookies or the address
// that the one before it gave. All requests share one body string, which Get and Post empty first
// and Collect fills. The first step that fails ends the walk and is named in why_r.
class DeviceApproval {
public:
    // True when the server said the sign-in succeeded; why_r otherwise.
    static bool Approve(const std::string& verificationUrl, const std::string& caFile,
                        const std::string& userCode, const std::string& login,
                        const std::string& password, std::string& why_r) {
        CURL* curl = curl_easy_init();
        if (curl == nullptr) return Fail("no curl handle", why_r);
        std::string body;
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        // An empty file name turns on libcurl's cookie engine without reading cookies from disk.
        curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
        // The limit holds for each request, not for the whole sign-in.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        // The star matches every host, so proxy settings in the environment are not used.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        bool ok = false;
        std::string interaction;
        if (!Get(curl, verificationUrl, body)) {
            why_r = "the code entry page";
        } else {
            const std::string xsrf = Between(body, "name=\"xsrf\" value=\"", "\"");
            const std::string form = "xsrf=" + Escape(curl, xsrf) +
                                     "&user_code=" + Escape(curl, userCode) + "&confirm=yes";
            char* location = nullptr;
            // This POST does not follow the redirect; its target is read from the handle instead,
            // as it is needed below to build the login address.
            if (xsrf.empty() || !Post(curl, verificationUrl, form, false, body) ||
                curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
                location == nullptr) {
                why_r = "entering the user code leads to no sign-in page";
            } else {
                // Copied at once, because the string belongs to the handle and does not outlast
                // later requests on it.
                interaction = location;
                const std::string signIn =
                    "login=" + Escape(curl, login) + "&password=" + Escape(curl, password);
                // This POST follows redirects, as the success text is looked for on the page at
                // their end.
                if (!Get(curl, interaction, body) ||
                    !Post(curl, interaction + "/login", signIn, true, body) ||
                    body.find("Sign-in success") == std::string::npos) {
                    why_r = "the sign-in page did not approve the code";
                } else {
                    ok = true;
                }
            }
        }
        curl_easy_cleanup(curl);
        return ok;
    }

private:
    static bool Fail(const char* why, std::string& why_r) {
        why_r = why;
        return false;
    }
    static size_t Collect(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        // Any other number than the bytes offered would make libcurl abort the transfer.
        return size * count;
    }
    static bool Get(CURL* curl, const std::string& url, std::string& body) {
        body.clear();
        // Puts the handle back to GET after an earlier POST.
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // True means that the transfer worked; an HTTP error status counts as success here, so the
        // callers check the content.
        return curl_easy_perform(curl) == CURLE_OK;
    }
    static bool Post(CURL* curl, const std::string& url, const std::string& form, bool follow,
                     std::string& body) {
        body.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // libcurl keeps its own copy of the form, and setting it makes the request a POST.
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
        // A 303 after the POST is followed with a GET.
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);
        return curl_easy_perform(curl) == CURLE_OK;
    }
    static std::string Escape(CURL* curl, const std::string& text) {
        char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
        std::string out = escaped != nullptr ? escaped : "";
        curl_free(escaped);
        return out;
    }
    static std::string Between(const std::string& text, const std::string& before,
                               const std::string& after) {
        // For the text value="ab" with value=" as before and a quote as after, this gives ab. A
        // missing mark gives an empty string.
        const std::size_t start = text.find(before);
        if (start == std::string::npos) return {};
        const std::size_t from = start + before.size();
        const std::size_t end = text.find(after, from);
        return end == std::string::npos ? std::string() : text.substr(from, end - from);
    }
};

}  // namespace pylo::testing_support
