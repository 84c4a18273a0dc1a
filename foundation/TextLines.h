// Cutting texts into lists and joining them again.
//
// Lists are PTableau<Chaine>, items in the order in which they occur.
#pragma once

#include "foundation/Chaine.h"
#include "foundation/PTableau.h"

namespace pylo {

// The pieces of text between the separators, compared case-sensitively. An
// empty text gives no item; otherwise n separators give n + 1 items, empty ones
// included: "a;b;" gives a, b and an empty item, ";" gives two empty items.
PTableau<Chaine> Split(const Chaine& text, char separator);

// The lines of text, cut at each line feed, every line stripped of carriage
// returns at both ends. A text without a line feed is the only item, unchanged
// (its carriage returns kept; an empty text gives one empty item). The piece
// after the last line feed is always an item, even when empty.
PTableau<Chaine> SplitLines(const Chaine& text);

// target becomes item when it is empty (sharing item's block), else
// target + separator + item. Joining lines with "\r\n" this way drops the empty
// lines before the first non-empty one and keeps the later ones.
void AppendJoined(Chaine& target, const Chaine& separator, const Chaine& item);

}  // namespace pylo
