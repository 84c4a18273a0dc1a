// The dot decoder of POP3's multi-line answers (Pop3DotDecoder), twice over:
//
//   - the input as the bytes after a "+OK" line, fed whole, a byte at a
//     time and in pieces of sizes drawn from the input's own hash: every way
//     of cutting gives the same data, stops at the same byte and ends (or
//     not) alike;
//   - the input as mail data, dot-stuffed as a server sends it (RFC 1939: a
//     "." more in front of each line that starts with one, CR LF and "."
//     after a last line without its line end, then ".\r\n") with bytes of
//     another answer after it: decoding gives the data back (with the CR LF
//     added to a last line without one), stops right after the terminating
//     line and is done there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "platform/tesmo/pop3/Pop3DotDecoder.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using EMapi::Pop3DotDecoder;
using pylo::fuzz::FuzzCheck;

struct Decoded {
    std::string data;
    std::size_t used = 0;
    bool done = false;
};

// Feeds input in pieces of the sizes next() gives (at least 1), as the store
// does: until the decoder is done or the input ends.
Decoded Decode(std::string_view input, const std::function<std::size_t()>& next) {
    Pop3DotDecoder decoder;
    Decoded out;
    while (!decoder.Done() && out.used < input.size()) {
        const std::size_t piece = std::min(next(), input.size() - out.used);
        const std::size_t took = decoder.Feed(input.data() + out.used, piece, out.data);
        FuzzCheck(took <= piece, "Feed uses no more than it is given");
        FuzzCheck(took == piece || decoder.Done(), "Feed uses every byte until it is done");
        out.used += took;
    }
    out.done = decoder.Done();
    return out;
}

bool Same(const Decoded& a, const Decoded& b) {
    return a.data == b.data && a.used == b.used && a.done == b.done;
}

std::string Stuff(std::string_view data) {
    std::string out;
    bool lineStart = true;
    for (const char c : data) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    if (!lineStart) out += "\r\n";
    return out + ".\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    const auto cutsOf = [](std::string_view text) {
        return std::minstd_rand(static_cast<std::uint32_t>(std::hash<std::string_view>()(text)));
    };

    const Decoded whole = Decode(input, [] { return std::size_t{1} << 20; });
    FuzzCheck(Same(whole, Decode(input, [] { return std::size_t{1}; })),
              "a byte at a time decodes as the whole");
    std::minstd_rand cuts = cutsOf(input);
    FuzzCheck(Same(whole, Decode(input, [&cuts] { return std::size_t{1} + cuts() % 300; })),
              "pieces of any size decode as the whole");
    FuzzCheck(whole.done || whole.used == input.size(), "an unfinished answer uses every byte");

    const std::string sent = Stuff(input);
    const std::string after = "+OK next\r\n";
    const std::string answer = sent + after;
    std::string expected(input);
    if (!expected.empty() && expected.back() != '\n') expected += "\r\n";
    std::minstd_rand answerCuts = cutsOf(answer);
    for (const Decoded& decoded :
         {Decode(answer, [] { return std::size_t{1} << 20; }),
          Decode(answer, [&answerCuts] { return std::size_t{1} + answerCuts() % 300; })}) {
        FuzzCheck(decoded.done, "a dot-stuffed answer ends");
        FuzzCheck(decoded.used == sent.size(), "decoding stops right after the terminating line");
        FuzzCheck(decoded.data == expected, "dot-stuffing is undone");
    }
    return 0;
}
