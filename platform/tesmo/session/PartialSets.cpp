#include "platform/tesmo/session/PartialSets.h"

#include <algorithm>

namespace EMapi {

using pylo::Chaine;

namespace {

constexpr char kSeparator = '\x1f';

// Where " (part n/T)" starts in text; npos without one at its end.
std::size_t PartSuffix(const std::string& text) {
    if (text.empty() || text.back() != ')') return std::string::npos;
    const std::size_t open = text.rfind(" (part ");
    if (open == std::string::npos) return std::string::npos;
    const std::string numbers = text.substr(open + 7, text.size() - open - 8);
    const std::size_t slash = numbers.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == numbers.size()) {
        return std::string::npos;
    }
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i != slash && (numbers[i] < '0' || numbers[i] > '9')) return std::string::npos;
    }
    return open;
}

std::string Text(const Chaine& text) {
    return std::string(text.Text(), text.Length());
}

}  // namespace

bool PartialSets::LooksLikePart(const Chaine& subject) {
    // Most subjects end otherwise: told at the cost of one byte.
    if (subject.Length() == 0 || subject.Text()[subject.Length() - 1] != ')') return false;
    return PartSuffix(Text(subject)) != std::string::npos;
}

Chaine PartialSets::WholeSubject(const Chaine& subject) {
    const std::string text = Text(subject);
    const std::size_t at = PartSuffix(text);
    if (at == std::string::npos) return subject;
    return Chaine(text.data(), static_cast<std::uint32_t>(at));
}

Chaine PartialSets::JoinedId(const std::vector<Chaine>& parts) {
    std::string id;
    for (const Chaine& part : parts) {
        id += kSeparator;
        id += Text(part);
    }
    return Chaine(id.data(), static_cast<std::uint32_t>(id.size()));
}

bool PartialSets::IsJoined(const Chaine& id) {
    return id.Length() > 1 && id.Text()[0] == kSeparator;
}

std::vector<Chaine> PartialSets::PartIds(const Chaine& id) {
    std::vector<Chaine> parts;
    if (!IsJoined(id)) return parts;
    const std::string text = Text(id);
    std::size_t from = 1;
    for (;;) {
        const std::size_t end = text.find(kSeparator, from);
        const std::string part = text.substr(from, end - from);
        if (part.empty()) return {};
        parts.emplace_back(part.data(), static_cast<std::uint32_t>(part.size()));
        if (end == std::string::npos) return parts;
        from = end + 1;
    }
}

void PartialSets::Add(std::size_t position, const Chaine& id, const std::string& setId,
                      std::uint32_t number, std::uint32_t total, const Chaine& subject,
                      const pylo::ETimeStamp& date) {
    Set& set = sets_[{setId, total}];
    if (set.parts.empty()) set.first = position;
    set.parts.push_back(Listed{position, id, number, subject, date});
}

void PartialSets::Group(std::vector<Whole>& wholes_r, std::vector<Incomplete>& incomplete_r) const {
    wholes_r.clear();
    incomplete_r.clear();
    std::vector<const std::pair<const std::pair<std::string, std::uint32_t>, Set>*> order;
    for (const auto& set : sets_) order.push_back(&set);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->second.first < b->second.first; });
    for (const auto* entry : order) {
        const std::uint32_t total = entry->first.second;
        const Set& set = entry->second;
        // The first copy listed of each number.
        std::vector<const Listed*> joined(total + 1, nullptr);
        std::vector<const Listed*> copies;
        for (const Listed& part : set.parts) {
            const Listed*& slot = joined[part.number];
            if (slot == nullptr) {
                slot = &part;
            } else {
                copies.push_back(&part);
            }
        }
        const auto received = static_cast<std::uint32_t>(
            std::count_if(joined.begin() + 1, joined.end(), [](const Listed* p) { return p; }));
        if (received == total) {
            Whole whole;
            whole.position = set.first;
            std::vector<Chaine> ids;
            for (std::uint32_t n = 1; n <= total; ++n) ids.push_back(joined[n]->id);
            whole.id = JoinedId(ids);
            for (const Listed& part : set.parts) {
                if (part.position != set.first) whole.hidden.push_back(part.position);
            }
            for (const Listed* copy : copies) whole.copies.push_back(copy->id);
            wholes_r.push_back(std::move(whole));
            continue;
        }
        Incomplete incomplete;
        incomplete.subject = WholeSubject(set.parts.front().subject);
        incomplete.received = received;
        incomplete.total = total;
        for (const Listed& part : set.parts) {
            incomplete.hidden.push_back(part.position);
            if (part.date.IsNull()) continue;
            if (incomplete.oldest.IsNull() || part.date < incomplete.oldest) {
                incomplete.oldest = part.date;
            }
        }
        incomplete_r.push_back(std::move(incomplete));
    }
}

}  // namespace EMapi
