#include "platform/tesmo/registry/ERegBatch.h"

#include "platform/tesmo/registry/SettingsFile.h"
#include "platform/tesmo/registry/SettingsStore.h"

using pylo::Chaine;
using pylo::SettingsFile;
using pylo::SettingsStore;
using pylo::SettingValue;
using Kind = ERegValue::Kind;

ERegBatch::ERegBatch(const ERegKey& key) : directory_(key.directory_), section_(key.section_) {}

void ERegBatch::Set(const Chaine& name, const Chaine& text) {
    changes_.push_back(
        {name, Action::Store, Kind::String, std::string(text.Text(), text.Length()), 0});
}

void ERegBatch::Set(const Chaine& name, std::uint32_t number) {
    changes_.push_back({name, Action::Store, Kind::Number, std::string(), number});
}

void ERegBatch::SetBinary(const Chaine& name, const void* data, std::size_t size) {
    if (size > SettingsFile::kMaxSize) {
        tooLarge_ = true;
        return;
    }
    std::string bytes;
    if (size > 0) bytes.assign(static_cast<const char*>(data), size);
    changes_.push_back({name, Action::Store, Kind::Binary, std::move(bytes), 0});
}

void ERegBatch::SetBool(const Chaine& name, bool on) {
    if (!on) {
        Delete(name);
        return;
    }
    changes_.push_back({name, Action::SetFlag, Kind::Number, std::string(), 1});
}

void ERegBatch::Delete(const Chaine& name) {
    changes_.push_back({name, Action::Remove, Kind::None, std::string(), 0});
}

bool ERegBatch::Commit() const {
    if (directory_.IsEmpty() || tooLarge_) return false;
    return SettingsStore(directory_).Update([this](SettingsFile& file) {
        bool changed = file.AddSection(section_);
        for (const Change& change : changes_) {
            SettingValue value;
            value.kind = change.kind;
            value.bytes = change.bytes;
            value.number = change.number;
            switch (change.action) {
                case Action::Store:
                    changed = file.Set(section_, change.name, value) || changed;
                    break;
                case Action::SetFlag:
                    // A value stored already is kept, as ERegValue::SetBool does.
                    if (file.Find(section_, change.name) == nullptr) {
                        changed = file.Set(section_, change.name, value) || changed;
                    }
                    break;
                case Action::Remove:
                    changed = file.Remove(section_, change.name) || changed;
                    break;
            }
        }
        return changed;
    });
}
