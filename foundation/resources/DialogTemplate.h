// DialogTemplate: the tree of a dialog resource, read for a UI that lays it
// out with its own layouts (rows, columns, group boxes) rather than at fixed
// coordinates.
//
// Encoding. The data of a dialog resource (type 5, see ResourceModule.h) is
// one node, the root, and nothing after it. A node is, little-endian:
//
//   0  kind         u8    a Kind value
//   1  flags        u8    Flag bits
//   2  id           u16   control id, 0 = none
//   4  text length  u16   code units of text
//   6  child count  u16
//   8  text               UTF-16 code units, no terminator
//      children           child count nodes, in layout order
//
// The root is the only node of kind kDialog; its id is the dialog's id, its
// text the dialog's title, and its children form a column. Containers (column, row, group) hold any
// number of children; every other kind has none. Column, row and stretch
// carry neither id nor text. A flag is allowed only on the kinds named at its
// value. The tree is at most kMaxDepth nodes deep, the root counting as one.
//
// Parse checks all of this against the size of the data, so a damaged
// resource gives no template rather than a bad read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/ResourceModule.h"

namespace pylo {

class DialogTemplate {
public:
    enum class Kind : std::uint8_t {
        kDialog = 1,
        kColumn = 2,
        kRow = 3,
        kGroup = 4,    // a titled box around a column
        kLabel = 16,   // one line of text
        kStatic = 17,  // text of several lines, broken at its line feeds
        kCheckBox = 18,
        kEdit = 19,  // one-line entry field; text = initial value
        kListBox = 20,
        kButton = 21,
        kOk = 22,
        kCancel = 23,
        kStretch = 24,  // empty space that takes what the layout has left
    };

    enum Flag : std::uint8_t {
        kDefault = 0x01,   // button, ok, cancel: the button Enter presses
        kDigits = 0x02,    // edit: accepts digits only
        kPassword = 0x04,  // edit: hides what is typed
    };

    static constexpr int kMaxDepth = 32;
    static constexpr std::size_t kNodeHeaderSize = 8;

    struct Node {
        Kind kind = Kind::kLabel;
        std::uint8_t flags = 0;
        std::uint16_t id = 0;
        std::u16string text;
        std::vector<Node> children;

        bool operator==(const Node& other) const = default;
    };

    static constexpr bool IsKnown(Kind kind) {
        return (kind >= Kind::kDialog && kind <= Kind::kGroup) ||
               (kind >= Kind::kLabel && kind <= Kind::kStretch);
    }
    static constexpr bool IsContainer(Kind kind) {
        return kind == Kind::kDialog || kind == Kind::kColumn || kind == Kind::kRow ||
               kind == Kind::kGroup;
    }
    // Column, row and stretch have no id and no text.
    static constexpr bool HasIdAndText(Kind kind) {
        return kind != Kind::kColumn && kind != Kind::kRow && kind != Kind::kStretch;
    }
    static constexpr std::uint8_t AllowedFlags(Kind kind) {
        switch (kind) {
            case Kind::kButton:
            case Kind::kOk:
            case Kind::kCancel:
                return kDefault;
            case Kind::kEdit:
                return kDigits | kPassword;
            default:
                return 0;
        }
    }

    // The template encoded in data, or nothing when the data breaks a rule
    // above.
    static std::optional<DialogTemplate> Parse(const unsigned char* data, std::size_t size);

    // Dialog id of module in the system language of ELoc, else by the
    // language-neutral lookup, as for strings (see LoadString.h). Nothing when
    // neither is found and valid, or module is null.
    static std::optional<DialogTemplate> Load(std::uint16_t id, const ResourceModule* module);
    // As above, from the module that the ResourceChain gives for the dialog.
    static std::optional<DialogTemplate> Load(std::uint16_t id);

    const Node& Root() const { return root_; }

private:
    explicit DialogTemplate(Node root) : root_(std::move(root)) {}

    Node root_;
};

}  // namespace pylo
