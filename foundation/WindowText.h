// WindowText: what a Chaine needs of a window to read and write its text
// (Chaine's window constructor, ReadWindowText and WriteWindowText). The
// class library's window object (CWnd, in the UI module) implements it, so
// the foundation knows nothing of the windowing system.
//
//   GetWindowTextLength()         characters of the text, no terminator
//   GetWindowText(buffer, size)   copies at most size - 1 characters and a
//                                 zero byte into buffer (size >= 1); returns
//                                 the number of characters copied
//   SetWindowText(text)           replaces the text
//
// Text is Windows-1252, as in every Chaine. Called on the window's thread.
#pragma once

namespace pylo {

class WindowText {
public:
    virtual ~WindowText() = default;
    virtual int GetWindowTextLength() const = 0;
    virtual int GetWindowText(char* buffer, int size) const = 0;
    virtual void SetWindowText(const char* text) = 0;
};

}  // namespace pylo
