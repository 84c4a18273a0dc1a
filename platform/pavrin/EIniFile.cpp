#include "platform/pavrin/EIniFile.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CaseFolding.h"

#include "platform/pavrin/IniFileIo.h"
#include "platform/pavrin/IniText.h"

using pylo::Chaine;

namespace {

Chaine ToChaine(std::string_view text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

// A value read, before it is stored in its section.
struct Pending {
    EIniFile::SectionDesc* section;
    std::uint64_t prefix;  // FoldedPrefix of the key
    std::string_view key;
    std::string_view value;
};

}  // namespace

// --- SectionDesc ------------------------------------------------------------

EIniFile::SectionDesc::SectionDesc() = default;
EIniFile::SectionDesc::SectionDesc(const SectionDesc& other) = default;
EIniFile::SectionDesc& EIniFile::SectionDesc::operator=(const SectionDesc& other) = default;
EIniFile::SectionDesc::~SectionDesc() = default;

Chaine& EIniFile::SectionDesc::NamedLine(const Chaine& key) {
    return values_[key];
}

Chaine EIniFile::SectionDesc::operator[](const Chaine& key) const {
    const Chaine* value = values_.Lookup(key);
    return value == nullptr ? Chaine() : *value;
}

bool EIniFile::SectionDesc::HasKey(const Chaine& key) const {
    return values_.Contains(key);
}

std::uint32_t EIniFile::SectionDesc::Count() const {
    return values_.Count();
}

const Chaine& EIniFile::SectionDesc::KeyAt(std::uint32_t i) const {
    return values_.KeyAt(i);
}

const Chaine& EIniFile::SectionDesc::ValueAt(std::uint32_t i) const {
    return values_.ValueAt(i);
}

const EIniFile::SectionDesc::Values& EIniFile::SectionDesc::AllValues() const {
    return values_;
}

// --- EIniFile ---------------------------------------------------------------

EIniFile::EIniFile() = default;

EIniFile::EIniFile(const Chaine& fileName) : fileName_(fileName) {}

EIniFile::~EIniFile() = default;

bool EIniFile::SetFileName(const Chaine& fileName) {
    if (open_) return false;
    fileName_ = fileName;
    return true;
}

const Chaine& EIniFile::FileName() const {
    return fileName_;
}

bool EIniFile::IsOpen() const {
    return open_;
}

bool EIniFile::Open(bool load, bool missingIsEmpty) {
    open_ = false;
    if (fileName_.IsEmpty() || fileName_.Text()[0] != '/') {
        if (load) sections_.RemoveAll();
        return false;
    }
    open_ = load ? Load(missingIsEmpty) : pylo::ini::CanReplace(fileName_);
    return open_;
}

bool EIniFile::Load(bool missingIsEmpty) {
    sections_.RemoveAll();
    std::string text;
    switch (pylo::ini::ReadWholeFile(fileName_, kMaxFileSize, text)) {
        case pylo::ini::ReadStatus::kRead:
            break;
        case pylo::ini::ReadStatus::kMissing:
            return missingIsEmpty;
        case pylo::ini::ReadStatus::kFailed:
            return false;
    }

    // The values are gathered first and stored per section in key order, so
    // that each costs one comparison to store instead of a search: a file
    // that a reader other than this one wrote need not be in that order.
    std::vector<Pending> pending;
    pending.reserve(text.size() / 32);
    std::deque<std::string> unescaped;  // the values read with their escapes
    SectionDesc* section = nullptr;  // where the keys go; null before a header and after a bad one
    std::string scratch;
    pylo::ini::ReadLines(text, scratch, [&](const pylo::ini::Line& read) {
        switch (read.kind) {
            case pylo::ini::LineKind::kEscapeNote:
            case pylo::ini::LineKind::kNothing:
                break;
            case pylo::ini::LineKind::kSection:
                section = &sections_[ToChaine(read.name)];
                break;
            case pylo::ini::LineKind::kBadSection:
                section = nullptr;
                break;
            case pylo::ini::LineKind::kValue:
                if (section == nullptr) break;
                std::string_view value = read.value;
                if (value.data() == scratch.data()) value = unescaped.emplace_back(value);
                pending.push_back({section, pylo::FoldedPrefix(read.name), read.name, value});
                break;
        }
    });

    // By section, then key; keys of equal spelling (without regard to case)
    // stay in the file's order: the first spelling is the one kept and the
    // last value the one that wins. A file this class wrote is in that order
    // already.
    const auto before = [](const Pending& a, const Pending& b) {
        if (a.section != b.section) return a.section < b.section;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return a.key.size() >= 8 && b.key.size() >= 8 && pylo::CompareFolded(a.key, b.key) < 0;
    };
    if (!std::is_sorted(pending.begin(), pending.end(), before))
        std::stable_sort(pending.begin(), pending.end(), before);
    // Entries next to each other are of one key when neither sorts before
    // the other.
    const auto sameKey = [&before](const Pending& a, const Pending& b) { return !before(a, b); };
    for (auto run = pending.begin(); run != pending.end();) {
        SectionDesc::Values& values = run->section->values_;
        auto end = run + 1;
        std::uint32_t keys = 1;
        for (; end != pending.end() && end->section == run->section; ++end)
            keys += !sameKey(end[-1], *end);
        values.Reserve(keys);
        while (run != end) {
            auto last = run;
            while (last + 1 != end && sameKey(*last, last[1])) ++last;
            values.AppendInOrder(ToChaine(run->key), ToChaine(last->value));
            run = last + 1;
        }
    }
    return true;
}

bool EIniFile::Close() {
    if (!open_) return false;
    open_ = false;

    std::string text;
    for (const auto& section : sections_) {
        if (!IsWritableSectionName(section.key)) return false;
        if (!text.empty()) text += "\r\n";
        text += '[';
        text.append(section.key.Text(), section.key.Length());
        text += "]\r\n";
        for (const auto& line : section.value.AllValues()) {
            if (!IsWritableKey(line.key)) return false;
            pylo::ini::AppendValueLine(text, line.key, line.value);
        }
    }
    return pylo::ini::ReplaceFile(fileName_, text);
}

EIniFile::SectionDesc& EIniFile::Section(const Chaine& name) {
    return sections_[name];
}

bool EIniFile::HasSection(const Chaine& name) const {
    return sections_.Contains(name);
}

const EIniFile::SectionDesc* EIniFile::FindSection(const Chaine& name) const {
    return sections_.Lookup(name);
}

std::uint32_t EIniFile::SectionCount() const {
    return sections_.Count();
}

const Chaine& EIniFile::SectionNameAt(std::uint32_t i) const {
    return sections_.KeyAt(i);
}

const EIniFile::SectionDesc& EIniFile::SectionAt(std::uint32_t i) const {
    return sections_.ValueAt(i);
}

const EIniFile::Sections& EIniFile::AllSections() const {
    return sections_;
}

bool EIniFile::IsWritableSectionName(const Chaine& name) {
    return pylo::ini::IsWritableSectionName(name);
}

bool EIniFile::IsWritableKey(const Chaine& key) {
    return pylo::ini::IsWritableKey(key);
}
