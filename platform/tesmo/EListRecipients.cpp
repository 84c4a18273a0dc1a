#include "platform/tesmo/EListRecipients.h"

#include <string_view>

namespace EMapi {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

pylo::Chaine Text(std::string_view text) {
    return pylo::Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

}  // namespace

EListRecipients::EListRecipients() = default;

EListRecipients::EListRecipients(const pylo::Chaine& to, const pylo::Chaine& cc,
                                 const pylo::Chaine& bcc) {
    AppendParsed(to, to_);
    AppendParsed(cc, cc_);
    AppendParsed(bcc, bcc_);
}

bool EListRecipients::IsEmpty() const {
    return to_.IsEmpty() && cc_.IsEmpty() && bcc_.IsEmpty();
}

void EListRecipients::Clear() {
    to_.RemoveAll();
    cc_.RemoveAll();
    bcc_.RemoveAll();
}

void EListRecipients::AppendParsed(const pylo::Chaine& text, pylo::PTableau<ERecipient>& list_r) {
    std::string_view rest(text.Text(), text.Length());
    while (!rest.empty()) {
        const std::size_t cut = rest.find_first_of(";,");
        std::string_view item = Trim(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (item.empty()) continue;
        const std::size_t open = item.rfind('<');
        if (open != std::string_view::npos && item.back() == '>') {
            std::string_view name = Trim(item.substr(0, open));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            const std::string_view address = Trim(item.substr(open + 1, item.size() - open - 2));
            list_r.Append(ERecipient(Text(name), Text(address)));
        } else {
            list_r.Append(ERecipient(pylo::Chaine(), Text(item)));
        }
    }
}

}  // namespace EMapi
