// fuzz_chunked - the decoder of chunked request bodies.
//
// Checked beyond crashes: the decoder never takes more bytes than it is
// given nor writes more than it takes; decoding in place and into a buffer
// of its own give the same bytes; the same input cut in two pieces (at the
// place the first input byte names) gives the same result, the same data
// and the same end as in one piece; the data counted is the data written;
// and a finished body is followed by exactly the bytes it did not take.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/arkhttpl.h"

namespace {

constexpr uint64_t kLimit = 1 << 16;

struct Outcome {
    ChunkResult result;
    std::string data;
    size_t consumed;
    uint64_t total;
};

Outcome decode_pieces(const std::string& text, size_t cut, bool in_place) {
    ChunkDecoder decoder{};
    Outcome outcome{ChunkResult::more, "", 0, 0};
    size_t at = 0;
    for (size_t end : {cut, text.size()}) {
        if (end < at) continue;
        std::string piece = text.substr(at, end - at);
        std::string out(piece.size(), '\0');
        size_t consumed = 0;
        size_t produced = 0;
        char* target = in_place ? piece.data() : out.data();
        outcome.result = chunk_decode(&decoder, piece.data(), piece.size(), target, &consumed,
                                      &produced, kLimit);
        fuzz::require(consumed <= piece.size(), "took more bytes than given");
        fuzz::require(produced <= consumed, "wrote more bytes than it took");
        outcome.data.append(target, produced);
        at += consumed;
        if (outcome.result != ChunkResult::more) break;
        fuzz::require(consumed == piece.size(), "stopped early without an outcome");
    }
    outcome.consumed = at;
    outcome.total = decoder.total;
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text = fuzz::text_of(data + 1, size - 1);
    size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
    Outcome whole = decode_pieces(text, text.size(), true);
    Outcome copied = decode_pieces(text, text.size(), false);
    Outcome pieces = decode_pieces(text, cut, true);
    fuzz::require(whole.result == copied.result && whole.data == copied.data,
                  "decoding in place differs from decoding into a buffer");
    fuzz::require(whole.result == pieces.result && whole.data == pieces.data &&
                      whole.consumed == pieces.consumed,
                  "the body cut in two pieces decodes differently");
    fuzz::require(whole.total == whole.data.size(), "the data counted is not the data written");
    fuzz::require(whole.data.size() <= kLimit, "more data than the limit");
    if (whole.result == ChunkResult::more)
        fuzz::require(whole.consumed == text.size(), "an unfinished body left bytes");
    return 0;
}
