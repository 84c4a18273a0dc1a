#include "platform/tesmo/registry/ERegValue.h"

#include <string>

#include "foundation/Numbers.h"
#include "platform/tesmo/registry/SettingsFile.h"
#include "platform/tesmo/registry/SettingsStore.h"

using pylo::Chaine;
using pylo::SettingsFile;
using pylo::SettingsStore;
using pylo::SettingValue;

namespace {

// The value as stored now; kind None when absent or unreadable.
SettingValue Current(const Chaine& directory, const Chaine& section, const Chaine& name) {
    SettingsFile file;
    if (SettingsStore(directory).Read(file) != SettingsStore::ReadStatus::Read)
        return SettingValue();
    const SettingValue* found = file.Find(section, name);
    return found == nullptr ? SettingValue() : *found;
}

bool Store(const Chaine& directory, const Chaine& section, const Chaine& name,
           const SettingValue& value) {
    return SettingsStore(directory).Update(
        [&](SettingsFile& file) { return file.Set(section, name, value); });
}

}  // namespace

ERegValue::Kind ERegValue::Type() const {
    return Current(directory_, section_, name_).kind;
}

Chaine ERegValue::Get(const Chaine& def, bool numberAsText) const {
    const SettingValue value = Current(directory_, section_, name_);
    if (value.kind == Kind::String)
        return Chaine(value.bytes.data(), static_cast<std::uint32_t>(value.bytes.size()));
    if (value.kind == Kind::Number && numberAsText) {
        Chaine text;
        pylo::FromULong(text, value.number);
        return text;
    }
    return def;
}

std::uint32_t ERegValue::Get(std::uint32_t def) const {
    const SettingValue value = Current(directory_, section_, name_);
    return value.kind == Kind::Number ? value.number : def;
}

bool ERegValue::GetBinary(std::vector<unsigned char>& data) const {
    const SettingValue value = Current(directory_, section_, name_);
    if (value.kind != Kind::Binary) {
        data.clear();
        return false;
    }
    data.assign(value.bytes.begin(), value.bytes.end());
    return true;
}

bool ERegValue::Set(const Chaine& text) {
    SettingValue value;
    value.kind = Kind::String;
    value.bytes.assign(text.Text(), text.Length());
    return Store(directory_, section_, name_, value);
}

bool ERegValue::Set(std::uint32_t number) {
    SettingValue value;
    value.kind = Kind::Number;
    value.number = number;
    return Store(directory_, section_, name_, value);
}

bool ERegValue::SetBinary(const void* data, std::size_t size) {
    if (size > SettingsFile::kMaxSize) return false;
    SettingValue value;
    value.kind = Kind::Binary;
    if (size > 0) value.bytes.assign(static_cast<const char*>(data), size);
    return Store(directory_, section_, name_, value);
}

bool ERegValue::SetBool(bool on) {
    if (!on) return Delete();
    SettingValue one;
    one.kind = Kind::Number;
    one.number = 1;
    return SettingsStore(directory_).Update([this, &one](SettingsFile& file) {
        return file.Find(section_, name_) == nullptr && file.Set(section_, name_, one);
    });
}

bool ERegValue::Delete() {
    return SettingsStore(directory_).Update([this](SettingsFile& file) {
        return file.Remove(section_, name_);
    });
}
