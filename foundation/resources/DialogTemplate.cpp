/*
 * Decodes a dialog resource into a tree of nodes and picks which language's copy to decode. Load
 * finds the bytes through the resource module, Parse hands them to ReadNode, and ReadNode calls
 * itself for the children. One offset, shared by the whole recursion, moves forward over the data;
 * it never passes size, so the unsigned subtractions from size cannot wrap.
 */
#include "foundation/resources/DialogTemplate.h"

#include <utility>

#include "foundation/resources/ELoc.h"
#include "foundation/resources/ResourceChain.h"

namespace pylo {

namespace {

std::uint16_t U16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reads the node at `at` and its children; `at` moves past them.
bool ReadNode(const unsigned char* data, std::size_t size, std::size_t& at, int depth,
              DialogTemplate::Node& node) {
    using Kind = DialogTemplate::Kind;
    if (depth > DialogTemplate::kMaxDepth) return false;
    if (size - at < DialogTemplate::kNodeHeaderSize) return false;
    const unsigned char* header = data + at;
    node.kind = static_cast<Kind>(header[0]);
    node.flags = header[1];
    node.id = U16(header + 2);
    const std::uint16_t textLength = U16(header + 4);
    const std::uint16_t childCount = U16(header + 6);
    at += DialogTemplate::kNodeHeaderSize;

    if (!DialogTemplate::IsKnown(node.kind)) return false;
    if ((node.kind == Kind::kDialog) != (depth == 1)) return false;
    if ((node.flags & ~DialogTemplate::AllowedFlags(node.kind)) != 0) return false;
    if (!DialogTemplate::HasIdAndText(node.kind) && (node.id != 0 || textLength != 0)) return false;
    if (!DialogTemplate::IsContainer(node.kind) && childCount != 0) return false;

    // Halving rounds down, so an odd last byte never counts as a code unit: 5 bytes left hold at
    // most 2 units.
    if ((size - at) / 2 < textLength) return false;
    node.text.resize(textLength);
    for (std::size_t i = 0; i < textLength; ++i) {
        node.text[i] = static_cast<char16_t>(U16(data + at + 2 * i));
    }
    at += 2 * std::size_t{textLength};

    // Each child takes at least a header, so a count the data cannot hold is
    // refused at once. Children are added as they are read: memory grows
    // with the nodes actually present, never with the counts claimed.
    if ((size - at) / DialogTemplate::kNodeHeaderSize < childCount) return false;
    for (std::uint16_t i = 0; i < childCount; ++i) {
        // The reference from emplace_back stays valid during the call, since the recursion adds
        // only to the new child's own children. A failure leaves a partial tree, which Parse
        // discards.
        if (!ReadNode(data, size, at, depth + 1, node.children.emplace_back())) return false;
    }
    return true;
}

}  // namespace

std::optional<DialogTemplate> DialogTemplate::Parse(const unsigned char* data, std::size_t size) {
    if (data == nullptr) return std::nullopt;
    Node root;
    std::size_t at = 0;
    // The root must use up the data exactly. A dialog titled "Hi" with one textless button takes 8
    // + 4 + 8 = 20 bytes, so a 21st byte makes it fail.
    if (!ReadNode(data, size, at, 1, root) || at != size) return std::nullopt;
    return DialogTemplate(std::move(root));
}

std::optional<DialogTemplate> DialogTemplate::Load(std::uint16_t id, const ResourceModule* module) {
    if (module == nullptr) return std::nullopt;
    const std::uint16_t language = ELoc::Instance().language;
    if (language != ELoc::kNeutral) {
        // A copy found in this language but refused by Parse does not end the search: the neutral
        // lookup below still gets its turn.
        if (const ResourceModule::Resource r =
                module->Find(ResourceModule::kDialog, id, language)) {
            if (std::optional<DialogTemplate> dialog = Parse(r.data, r.size)) return dialog;
        }
    }
    const ResourceModule::Resource r = module->Find(ResourceModule::kDialog, id);
    if (!r) return std::nullopt;
    return Parse(r.data, r.size);
}

std::optional<DialogTemplate> DialogTemplate::Load(std::uint16_t id) {
    return Load(id, ResourceChain::FindModuleFor(ResourceModule::kDialog, id));
}

}  // namespace pylo
