#include "platform/tesmo/registry/ERegKey.h"

#include "platform/tesmo/registry/SettingsFile.h"
#include "platform/tesmo/registry/SettingsStore.h"

using pylo::Chaine;
using pylo::SettingsFile;
using pylo::SettingsStore;

ERegKey::ERegKey(const Chaine& subKey, std::uint32_t root)
    : section_(SettingsFile::SectionName(subKey)) {
    if (root == kApplicationRoot) directory_ = SettingsStore::Directory();
}

bool ERegKey::SetApplicationRoot(const Chaine& directory) {
    return SettingsStore::SetDirectory(directory);
}

Chaine ERegKey::ApplicationRoot() {
    return SettingsStore::Directory();
}

Chaine ERegKey::SettingsPath() const {
    return SettingsStore(directory_).FilePath();
}

bool ERegKey::Create() {
    return SettingsStore(directory_).Update([this](SettingsFile& file) {
        return file.AddSection(section_);
    });
}

bool ERegKey::CanRead() const {
    SettingsFile file;
    return SettingsStore(directory_).Read(file) == SettingsStore::ReadStatus::Read &&
           file.HasSection(section_);
}

bool ERegKey::CanWrite() const {
    return SettingsStore(directory_).CanWrite();
}

bool ERegKey::ValueExist(const Chaine& name) const {
    return (*this)[name].Exists();
}

bool ERegKey::Clean() {
    return SettingsStore(directory_).Update([this](SettingsFile& file) {
        return file.Clean(section_);
    });
}

ERegValue ERegKey::operator[](const Chaine& name) const {
    return ERegValue(directory_, section_, name);
}
