#include "platform/pavrin/EIniFile.h"

#include <string>
#include <string_view>

#include "platform/pavrin/IniFileIo.h"
#include "platform/pavrin/IniText.h"

using pylo::Chaine;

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

    SectionDesc* section = nullptr;  // where the keys go; null before a header and after a bad one
    bool escaped = false;            // the line before was the note of an escaped value
    std::string_view rest = text;
    // The mark some editors put first, which would hide the first header.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const pylo::ini::Line read = pylo::ini::ReadLine(line, escaped);
        escaped = read.kind == pylo::ini::LineKind::kEscapeNote;
        switch (read.kind) {
            case pylo::ini::LineKind::kEscapeNote:
            case pylo::ini::LineKind::kNothing:
                break;
            case pylo::ini::LineKind::kSection:
                section = &sections_[read.name];
                break;
            case pylo::ini::LineKind::kBadSection:
                section = nullptr;
                break;
            case pylo::ini::LineKind::kValue:
                if (section != nullptr) section->NamedLine(read.name) = read.value;
                break;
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
