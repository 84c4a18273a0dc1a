// The settings file of the store (SettingsFile), read from text and changed.
//
// The input is the file's text; when it holds a zero byte, the text ends
// there and the bytes after it choose one change (Set, Remove, Clean or
// AddSection, with its section, name and value), made to the file read.
//
// Checks, from SettingsFile.h: reading never fails; the text of a file read
// reads again as the same text (a repeated header is merged once, then
// stays); a change returns true exactly when the text changed, and every line
// it wrote is printable ASCII; after a change the text read again shows it: a
// value set is found as it was set, a value removed or cleaned is not found,
// a section added or set exists.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "foundation/Chaine.h"
#include "platform/tesmo/registry/ERegValue.h"
#include "platform/tesmo/registry/SettingsFile.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using pylo::Chaine;
using pylo::SettingsFile;
using pylo::SettingValue;
using pylo::fuzz::FuzzCheck;
using Kind = ERegValue::Kind;

// The lines of a file's text; a byte-order mark at its start is no part of
// the first line (the file keeps it, before every line).
std::set<std::string_view> Lines(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::set<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.insert(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

bool IsPrintable(std::string_view line) {
    for (const char c : line)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// A text as a Chaine holds it: up to its first zero byte.
Chaine ChaineOf(const std::string& bytes) {
    return Chaine(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void Change(const std::string& before, FuzzedDataProvider& spec) {
    SettingsFile file = SettingsFile::Parse(before);
    const std::string text = file.Text();
    const int operation = spec.ConsumeIntegralInRange(0, 3);
    const Chaine section = SettingsFile::SectionName(ChaineOf(spec.ConsumeRandomLengthString(80)));
    const Chaine name = ChaineOf(spec.ConsumeRandomLengthString(80));
    SettingValue value;
    switch (spec.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            value.kind = Kind::String;
            const Chaine bytes = ChaineOf(spec.ConsumeRemainingBytesAsString());
            value.bytes.assign(bytes.Text(), bytes.Length());
            break;
        }
        case 1:
            value.kind = Kind::Number;
            value.number = spec.ConsumeIntegral<std::uint32_t>();
            break;
        default:
            value.kind = Kind::Binary;
            value.bytes = spec.ConsumeRemainingBytesAsString();
            break;
    }

    bool changed = false;
    switch (operation) {
        case 0:
            changed = file.Set(section, name, value);
            break;
        case 1:
            changed = file.Remove(section, name);
            break;
        case 2:
            changed = file.Clean(section);
            break;
        default:
            changed = file.AddSection(section);
            break;
    }
    const std::string after = file.Text();
    FuzzCheck(changed == (after != text), "a change is reported exactly when the text changed");
    const std::set<std::string_view> old = Lines(text);
    for (const std::string_view line : Lines(after))
        FuzzCheck(old.count(line) != 0 || IsPrintable(line), "the lines written are printable");

    const SettingsFile reread = SettingsFile::Parse(after);
    const SettingValue* found = reread.Find(section, name);
    switch (operation) {
        case 0:
            FuzzCheck(found != nullptr && *found == value, "a value set reads back as set");
            break;
        case 1:
        case 2:
            FuzzCheck(found == nullptr, "a value removed is gone");
            break;
        default:
            FuzzCheck(reread.HasSection(section), "a section added exists");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text = SettingsFile::Parse(input).Text();
    FuzzCheck(SettingsFile::Parse(text).Text() == text, "the text of a file read reads the same");

    const std::size_t zero = input.find('\0');
    if (zero == std::string_view::npos) return 0;
    FuzzedDataProvider spec(data + zero + 1, size - zero - 1);
    Change(std::string(input.substr(0, zero)), spec);
    return 0;
}
