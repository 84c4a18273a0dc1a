#include "platform/pavrin/EIniFile.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CaseFolding.h"
#include "foundation/process/ChaineBatch.h"

#include "platform/pavrin/IniFileIo.h"
#include "platform/pavrin/IniText.h"

using pylo::Chaine;

namespace pylo::ini {

// A value read: its key and value, views into the text read.
struct ReadValue {
    std::string_view key;
    std::string_view value;
};

// Where one key of a section was read: its first spelling and its last value.
struct ReadKey {
    std::uint32_t spelling;
    std::uint32_t value;
};

}  // namespace pylo::ini

namespace {

using pylo::ini::ReadKey;
using pylo::ini::ReadValue;

Chaine ToChaine(std::string_view text) {
    return Chaine(text.data(), static_cast<std::uint32_t>(text.size()));
}

// A value read, as it is sorted: its section, the FoldedPrefix of its key
// and its place among the values read.
struct Ranked {
    EIniFile::SectionDesc* section;
    std::uint64_t prefix;
    std::uint32_t line;
};

// -1, 0 or 1 as a's key sorts before, with or after b's: by section, then
// key without regard to case.
int KeyOrder(const Ranked& a, const Ranked& b, const std::vector<ReadValue>& values) {
    if (a.section != b.section) return std::less<>()(a.section, b.section) ? -1 : 1;
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    const std::string_view x = values[a.line].key, y = values[b.line].key;
    return x.size() >= 8 && y.size() >= 8 ? pylo::CompareFolded(x, y) : 0;
}

// Sorts ranked by KeyOrder, equal keys staying in their order, by merging
// its ascending runs pairwise: a file in key order costs one pass, and one
// whose keys are numbered (Line1 .. Line9, Line10 .. Line99, ...) a few, as
// the numbers of one width are in key order already.
void SortByKey(std::vector<Ranked>& ranked, const std::vector<ReadValue>& values) {
    const auto before = [&values](const Ranked& a, const Ranked& b) {
        return KeyOrder(a, b, values) < 0;
    };
    std::vector<std::size_t> runs{0};  // where each run starts, then the end
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        if (before(ranked[i], ranked[i - 1])) runs.push_back(i);
    }
    if (runs.size() == 1) return;
    runs.push_back(ranked.size());
    std::vector<Ranked> merged(ranked.size());
    std::vector<std::size_t> next;
    while (runs.size() > 2) {
        next.assign(1, 0);
        for (std::size_t k = 0; k + 1 < runs.size(); k += 2) {
            const auto from = ranked.begin();
            const std::size_t end = k + 2 < runs.size() ? runs[k + 2] : runs[k + 1];
            std::merge(from + runs[k], from + runs[k + 1], from + runs[k + 1], from + end,
                       merged.begin() + runs[k], before);
            next.push_back(end);
        }
        ranked.swap(merged);
        runs.swap(next);
    }
}

}  // namespace

// --- SectionDesc ------------------------------------------------------------

struct EIniFile::SectionDesc::Lines {
    std::string text;                   // the file's bytes
    std::deque<std::string> unescaped;  // the values read with their escapes
    std::vector<ReadValue> values;      // in the file's order
    // Each section's keys, in key order, each once.
    std::vector<ReadKey> keys;
};

EIniFile::SectionDesc::SectionDesc() = default;

EIniFile::SectionDesc::SectionDesc(const SectionDesc& other) {
    other.Build();
    values_ = other.values_;
}

EIniFile::SectionDesc& EIniFile::SectionDesc::operator=(const SectionDesc& other) {
    other.Build();
    values_ = other.values_;
    lines_.reset();
    return *this;
}

EIniFile::SectionDesc::~SectionDesc() {
    // A section's strings mostly go together, with the EIniFile: their slots
    // go back to the pool in groups. Not while a copy shares them.
    if (values_.IsEmpty() || values_.Entries().ShareCount() != 0) return;
    pylo::ChaineBatch batch;
    for (const auto& entry : values_) {
        auto& line = const_cast<Values::Entry&>(entry);  // going: no order left to keep
        batch.Release(line.key);
        batch.Release(line.value);
    }
}

void EIniFile::SectionDesc::BuildFromLines() const {
    const std::shared_ptr<const Lines> lines = std::move(lines_);
    pylo::ChaineBatch batch(2 * count_);
    const auto make = [&batch](std::string_view text) {
        return batch.Make(text.data(), static_cast<std::uint32_t>(text.size()));
    };
    values_.Reserve(count_);
    for (std::uint32_t i = first_; i < first_ + count_; ++i) {
        const ReadKey& key = lines->keys[i];
        values_.AppendInOrder(make(lines->values[key.spelling].key),
                              make(lines->values[key.value].value));
    }
}

Chaine& EIniFile::SectionDesc::NamedLine(const Chaine& key) {
    Build();
    return values_[key];
}

Chaine EIniFile::SectionDesc::operator[](const Chaine& key) const {
    Build();
    const Chaine* value = values_.Lookup(key);
    return value == nullptr ? Chaine() : *value;
}

bool EIniFile::SectionDesc::HasKey(const Chaine& key) const {
    Build();
    return values_.Contains(key);
}

std::uint32_t EIniFile::SectionDesc::Count() const {
    Build();
    return values_.Count();
}

const Chaine& EIniFile::SectionDesc::KeyAt(std::uint32_t i) const {
    Build();
    return values_.KeyAt(i);
}

const Chaine& EIniFile::SectionDesc::ValueAt(std::uint32_t i) const {
    Build();
    return values_.ValueAt(i);
}

const EIniFile::SectionDesc::Values& EIniFile::SectionDesc::AllValues() const {
    Build();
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
    LoadText(std::move(text));
    return true;
}

bool EIniFile::LoadBytes(std::string text) {
    sections_.RemoveAll();
    if (text.size() > kMaxFileSize) return false;
    LoadText(std::move(text));
    return true;
}

void EIniFile::LoadText(std::string bytes) {
    auto read = std::make_shared<SectionDesc::Lines>();
    read->text = std::move(bytes);
    const std::string& text = read->text;

    // The values are gathered first and kept per section in key order, so
    // that each costs one comparison to store instead of a search: a file
    // that a reader other than this one wrote need not be in that order.
    std::vector<ReadValue>& values = read->values;
    std::vector<Ranked> ranked;
    // Room for a line of 64 bytes on average; a file of shorter lines grows
    // the lists. (Room for the shortest lines would make what is let go with
    // the file large enough for the heap to hand its top back to the system
    // every time, and take it again at the next file.)
    values.reserve(text.size() / 64 + 16);
    ranked.reserve(text.size() / 64 + 16);
    SectionDesc* section = nullptr;  // where the keys go; null before a header and after a bad one
    std::string scratch;
    pylo::ini::ReadLines(text, scratch, [&](const pylo::ini::Line& line) {
        switch (line.kind) {
            case pylo::ini::LineKind::kEscapeNote:
            case pylo::ini::LineKind::kNothing:
                break;
            case pylo::ini::LineKind::kSection:
                section = &sections_[ToChaine(line.name)];
                break;
            case pylo::ini::LineKind::kBadSection:
                section = nullptr;
                break;
            case pylo::ini::LineKind::kValue:
                if (section == nullptr) break;
                std::string_view value = line.value;
                if (value.data() == scratch.data()) value = read->unescaped.emplace_back(value);
                ranked.push_back({section, pylo::FoldedPrefix(line.name),
                                  static_cast<std::uint32_t>(values.size())});
                values.push_back({line.name, value});
                break;
        }
    });

    // By section, then key; keys of equal spelling (without regard to case)
    // stay in the file's order: the first spelling is the one kept and the
    // last value the one that wins. A file this class wrote is in that order
    // already.
    SortByKey(ranked, values);
    std::vector<ReadKey>& keys = read->keys;
    keys.reserve(ranked.size());
    for (auto run = ranked.begin(); run != ranked.end();) {
        SectionDesc& desc = *run->section;
        desc.first_ = static_cast<std::uint32_t>(keys.size());
        for (; run != ranked.end() && run->section == &desc;) {
            auto last = run;
            while (last + 1 != ranked.end() && KeyOrder(*last, last[1], values) == 0) ++last;
            keys.push_back({run->line, last->line});
            run = last + 1;
        }
        desc.count_ = static_cast<std::uint32_t>(keys.size()) - desc.first_;
        desc.lines_ = read;
    }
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
