/*
 * Cuts texts at a one-character separator and joins pieces back together. Split and SplitLines
 * share one scan that reports each piece as a start and a count; a text with nothing to cut is
 * dealt with before the scan.
 */
#include "foundation/TextLines.h"

namespace pylo {

namespace {

// Calls emit(start, count) for every piece between separators.
template <class Emit>
void ForEachPiece(const Chaine& text, char separator, Emit emit) {
    const std::uint32_t length = text.Length();
    // Starting at -1 makes the first piece begin at 0. For "a;b;" the separators at 1 and 3 emit
    // (0, 1) and (2, 1), and the call after the loop emits (4, 0), the empty last piece.
    int previous = -1;
    for (int at = text.Find(separator); at >= 0;
         at = text.Find(separator, false, static_cast<std::uint32_t>(at) + 1)) {
        emit(previous + 1, at - previous - 1);
        previous = at;
    }
    emit(previous + 1, static_cast<int>(length) - previous - 1);
}

}  // namespace

PTableau<Chaine> Split(const Chaine& text, char separator) {
    PTableau<Chaine> items;
    if (text.IsEmpty()) return items;
    if (separator == '\0' || text.Find(separator) < 0) {
        items.Append(text);
        return items;
    }
    ForEachPiece(text, separator, [&](int start, int count) { items.Append(text.Mid(start, count)); });
    return items;
}

PTableau<Chaine> SplitLines(const Chaine& text) {
    PTableau<Chaine> lines;
    if (text.Find('\n') < 0) {
        lines.Append(text);
        return lines;
    }
    ForEachPiece(text, '\n', [&](int start, int count) {
        Chaine line = text.Mid(start, count);
        line.TrimRight('\r');
        line.TrimLeft('\r');
        lines.Append(std::move(line));
    });
    return lines;
}

void AppendJoined(Chaine& target, const Chaine& separator, const Chaine& item) {
    if (target.IsEmpty()) {
        target = item;
        return;
    }
    target.Append(separator, item);
}

}  // namespace pylo
