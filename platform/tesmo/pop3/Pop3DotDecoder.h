// Pop3DotDecoder: undoes the dot-stuffing of a POP3 multi-line reply (RFC
// 1939 section 3) as the bytes arrive, in pieces of any size, so that a mail
// can be written to a file while it is received and is never held whole.
//
// Feed takes the bytes that follow the "+OK" status line. A line that starts
// with "." loses that dot; the line "." alone (".\r\n", or ".\n" from a
// lenient server) ends the reply and is not part of the data. Every other
// byte, line ends included, is passed on unchanged. Feed stops right after
// the terminating line and says how many bytes it used; the rest belongs to
// whatever follows.
//
// Threading: an object per reply, one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace EMapi {

class Pop3DotDecoder {
public:
    // Appends the data in bytes to out_r; returns how many bytes were used
    // (size, or fewer when the terminating line ended inside them).
    std::size_t Feed(const char* bytes, std::size_t size, std::string& out_r);
    // The terminating line was seen.
    bool Done() const { return state_ == State::Done; }

private:
    enum class State { LineStart, Data, Dot, DotCr, Done };
    State state_ = State::LineStart;
};

}  // namespace EMapi
