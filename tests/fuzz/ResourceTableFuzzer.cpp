// A resource table (ResourceModule) and the readers of what it holds: every
// string of its string blocks (LoadString) and every dialog (DialogTemplate).
// The input is also parsed as the data of one dialog resource on its own.
//
// Checks, from ResourceModule.h and DialogTemplate.h: an invalid table finds
// nothing; a valid one finds every entry of its directory, by its key and by
// the language-neutral lookup, and its data lies after the directory inside
// the table; a dialog that parses keeps every rule of the encoding (the root
// alone a dialog, children only in containers, no id or text where the kind
// has none, only the flags of the kind, at most kMaxDepth levels).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/Chaine.h"
#include "foundation/ResourceModule.h"
#include "foundation/resources/DialogTemplate.h"
#include "foundation/resources/LoadString.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using pylo::DialogTemplate;
using pylo::ResourceModule;
using pylo::fuzz::FuzzCheck;

// The block of string ids 65520 to 65535: the last one an id can name.
constexpr std::uint16_t kLastBlock = 4096;

std::uint16_t U16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(U16(p)) | static_cast<std::uint32_t>(U16(p + 2)) << 16;
}

void CheckNode(const DialogTemplate::Node& node, int depth) {
    using Kind = DialogTemplate::Kind;
    FuzzCheck(depth <= DialogTemplate::kMaxDepth, "a dialog is at most kMaxDepth deep");
    FuzzCheck(DialogTemplate::IsKnown(node.kind), "every node is of a known kind");
    FuzzCheck((node.kind == Kind::kDialog) == (depth == 1), "the root alone is a dialog");
    FuzzCheck((node.flags & ~DialogTemplate::AllowedFlags(node.kind)) == 0,
              "a node has only the flags of its kind");
    FuzzCheck(DialogTemplate::HasIdAndText(node.kind) || (node.id == 0 && node.text.empty()),
              "column, row and stretch have no id and no text");
    FuzzCheck(DialogTemplate::IsContainer(node.kind) || node.children.empty(),
              "only containers have children");
    for (const DialogTemplate::Node& child : node.children) CheckNode(child, depth + 1);
}

void CheckDialog(const std::uint8_t* data, std::size_t size) {
    if (const std::optional<DialogTemplate> dialog = DialogTemplate::Parse(data, size))
        CheckNode(dialog->Root(), 1);
}

void CheckTable(const std::uint8_t* data, std::size_t size) {
    const ResourceModule module(data, size);
    if (!module.IsValid()) {
        FuzzCheck(module.Count() == 0, "an invalid table has no entry");
        FuzzCheck(!module.Find(ResourceModule::kStringTable, 1), "an invalid table finds nothing");
        return;
    }
    const std::uint32_t count = U32(data + 8);
    FuzzCheck(module.Count() == count, "a valid table has the entries of its directory");
    const std::uint8_t* dataStart =
        data + ResourceModule::kHeaderSize + std::size_t{ResourceModule::kEntrySize} * count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry =
            dataStart - std::size_t{ResourceModule::kEntrySize} * (count - i);
        const std::uint16_t type = U16(entry), name = U16(entry + 2), language = U16(entry + 4);
        const ResourceModule::Resource found = module.Find(type, name, language);
        FuzzCheck(static_cast<bool>(found) && found.language == language,
                  "every entry is found by its key");
        FuzzCheck(
            found.data >= dataStart && found.size <= size && found.data + found.size <= data + size,
            "the data of an entry lies after the directory, inside the table");
        const ResourceModule::Resource neutral = module.Find(type, name);
        FuzzCheck(static_cast<bool>(neutral) && neutral.language <= language,
                  "the language-neutral lookup finds the lowest language");

        if (type == ResourceModule::kDialog) {
            CheckDialog(found.data, found.size);
            if (const std::optional<DialogTemplate> dialog = DialogTemplate::Load(name, &module))
                CheckNode(dialog->Root(), 1);
        } else if (type == ResourceModule::kStringTable && name > 0 && name <= kLastBlock) {
            for (std::uint32_t k = 0; k < 16; ++k) {
                pylo::Chaine text;
                const auto id = static_cast<std::uint16_t>(16u * (name - 1u) + k);
                FuzzCheck(pylo::LoadString(text, id, &module) != text.IsEmpty(),
                          "a string found is not empty, one not found is");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckTable(data, size);
    CheckDialog(data, size);
    return 0;
}
