#include "platform/tesmo/pop3/Pop3DotDecoder.h"

namespace EMapi {

std::size_t Pop3DotDecoder::Feed(const char* bytes, std::size_t size, std::string& out_r) {
    std::size_t i = 0;
    while (i < size && state_ != State::Done) {
        const char c = bytes[i++];
        switch (state_) {
            case State::LineStart:
                if (c == '.') {
                    state_ = State::Dot;
                    break;
                }
                out_r += c;
                state_ = c == '\n' ? State::LineStart : State::Data;
                break;
            case State::Data:
                out_r += c;
                if (c == '\n') state_ = State::LineStart;
                break;
            case State::Dot:
                if (c == '\r') {
                    state_ = State::DotCr;
                } else if (c == '\n') {
                    state_ = State::Done;
                } else {
                    // A stuffed dot: it goes, the byte after it stays.
                    out_r += c;
                    state_ = State::Data;
                }
                break;
            case State::DotCr:
                if (c == '\n') {
                    state_ = State::Done;
                } else {
                    out_r += '\r';
                    out_r += c;
                    state_ = State::Data;
                }
                break;
            case State::Done:
                break;
        }
    }
    return i;
}

}  // namespace EMapi
