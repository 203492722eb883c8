// Tests of the HTTP/1.1 pieces of the request library that are pure
// functions: Range fields and the chunked decoder, as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/arkhttpl.h"

namespace {

// Runs parse_range, chunk_decode, file_etag and http_date_now on fixed inputs, with no socket or
// file involved. The range cases share a length of 10, so valid offsets run from 0 to 9. The chunk
// tests go through decode, which feeds a coded text to one decoder piece by piece and gathers the
// output, so a table row can be run whole and again with cuts in awkward places.
TEST(Ranges, RangeFieldsAgainstATenByteFile) {
    struct Case {
        const char* field;
        RangeAsk ask;
        // Compared only for single and multiple, where they are the first range that can be met:
        // 20-30,1-2 gives 1 and 2.
        long first;
        long last;
    } cases[] = {
        {"bytes=0-4", RangeAsk::single, 0, 4},
        {"bytes=2-", RangeAsk::single, 2, 9},
        {"bytes=-3", RangeAsk::single, 7, 9},
        {"bytes=-30", RangeAsk::single, 0, 9},    // a suffix longer than the file is the file
        {"bytes=5-100", RangeAsk::single, 5, 9},  // cut at the end
        {"bytes=9-9", RangeAsk::single, 9, 9},    // the last byte
        {"BYTES= 1-2 ", RangeAsk::single, 1, 2},
        {"bytes=10-", RangeAsk::unsatisfiable, 0, 0},    // at the end
        {"bytes=12-20", RangeAsk::unsatisfiable, 0, 0},  // past the end
        {"bytes=-0", RangeAsk::unsatisfiable, 0, 0},
        {"bytes=0-1,3-4", RangeAsk::multiple, 0, 1},
        {"bytes=0-5,2-8", RangeAsk::multiple, 0, 5},  // overlapping
        {"bytes=5-6,0-1", RangeAsk::multiple, 5, 6},  // descending
        {"bytes=20-30,40-", RangeAsk::unsatisfiable, 0, 0},
        {"bytes=20-30,1-2", RangeAsk::multiple, 1, 2},
        // Not a range this server knows: the whole file.
        {"", RangeAsk::whole, 0, 0},
        {"items=0-1", RangeAsk::whole, 0, 0},
        {"bytes=4-2", RangeAsk::whole, 0, 0},  // last before first
        {"bytes=a-b", RangeAsk::whole, 0, 0},
        {"bytes=-", RangeAsk::whole, 0, 0},
        {"bytes=1", RangeAsk::whole, 0, 0},
        {"bytes=--1", RangeAsk::whole, 0, 0},
        {"bytes=+1-2", RangeAsk::whole, 0, 0},
        {"bytes=", RangeAsk::whole, 0, 0},
        {"bytes=99999999999999999999-", RangeAsk::whole, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.field);
        long first = 0;
        long last = 0;
        EXPECT_EQ(parse_range(test.field, 10, &first, &last), test.ask);
        if (test.ask == RangeAsk::single || test.ask == RangeAsk::multiple) {
            EXPECT_EQ(first, test.first);
            EXPECT_EQ(last, test.last);
        }
    }
    long first = 0;
    long last = 0;
    // The satisfiable ranges of a set, in the order asked, cut to the file.
    std::vector<ByteRange> parts;
    // 8-20 is cut to 8-9, 30-40 lies past the end and is dropped, -2 means the last two bytes,
    // again 8-9, and 0-0 is one byte. Duplicates are neither merged nor sorted, so three parts
    // remain.
    EXPECT_EQ(parse_range("bytes=8-20,30-40,-2,0-0", 10, &first, &last, &parts),
              RangeAsk::multiple);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].first, 8);
    EXPECT_EQ(parts[0].last, 9);
    EXPECT_EQ(parts[1].first, 8);
    EXPECT_EQ(parts[1].last, 9);
    EXPECT_EQ(parts[2].first, 0);
    EXPECT_EQ(parts[2].last, 0);
    // An empty file has no byte to give, so even a suffix, which is otherwise cut to the file,
    // cannot be met.
    EXPECT_EQ(parse_range("bytes=-5", 0, &first, &last), RangeAsk::unsatisfiable);
    EXPECT_EQ(parse_range("bytes=0-", 0, &first, &last), RangeAsk::unsatisfiable);
}

// result is that of the last chunk_decode call, consumed counts coded bytes with their framing,
// and data keeps what was decoded before an error.
struct Decoded {
    ChunkResult result;
    std::string data;
    size_t consumed;
};

// Decodes the text in pieces of `step` bytes (0: at once), in place.
Decoded decode(const std::string& text, size_t step = 0, uint64_t limit = 1 << 20) {
    ChunkDecoder decoder{};
    Decoded out{ChunkResult::more, "", 0};
    size_t at = 0;
    while (at < text.size()) {
        size_t length = step ? std::min(step, text.size() - at) : text.size() - at;
        size_t consumed = 0;
        size_t produced = 0;
        // A copy, because the decoder writes its output over its input.
        std::string piece = text.substr(at, length);
        out.result = chunk_decode(&decoder, piece.data(), piece.size(), piece.data(), &consumed,
                                  &produced, limit);
        out.data.append(piece.data(), produced);
        // Moves on by what was consumed, not by the piece length, so leftover bytes are offered
        // again. A call that returns more must consume at least one byte, or this loop never ends.
        at += consumed;
        out.consumed = at;
        if (out.result != ChunkResult::more) break;
    }
    return out;
}

// Refusals differ by cause: the 1 with sixteen zeros is 2 to the 64th, too big for 64 bits and so
// bad, while the row of f's fits but exceeds the default limit of 1048576 and is too_large. Size 3
// before hello yields hel, then fails on the second l, where a line end belongs.
TEST(Chunks, ChunkedBodiesDecodeOrAreRefused) {
    struct Case {
        const char* name;
        std::string coded;
        ChunkResult result;
        std::string data;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", ChunkResult::done, "hello world"},
        {"empty body", "0\r\n\r\n", ChunkResult::done, ""},
        {"hex sizes", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", ChunkResult::done,
         "0123456789abcdefghij"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", ChunkResult::done, "hello"},
        {"extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", ChunkResult::done, "hello"},
        {"quoted extension", "5;x=\"a;b\"\r\nhello\r\n0\r\n\r\n", ChunkResult::done, "hello"},
        {"trailers dropped", "5\r\nhello\r\n0\r\nExpires: never\r\nX-A: 1\r\n\r\n",
         ChunkResult::done, "hello"},
        {"bare line feeds", "5\nhello\n0\n\n", ChunkResult::done, "hello"},
        {"data holding CR LF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", ChunkResult::done, "\r\n\r\n"},
        {"not yet ended", "5\r\nhel", ChunkResult::more, "hel"},
        {"last chunk without its empty line", "0\r\n", ChunkResult::more, ""},
        {"negative size", "-5\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, ""},
        {"no size", "\r\nhello\r\n", ChunkResult::bad, ""},
        {"not hex", "g\r\n", ChunkResult::bad, ""},
        {"0x prefix", "0x5\r\nhello\r\n", ChunkResult::bad, ""},
        {"size then junk", "5x\r\nhello\r\n", ChunkResult::bad, ""},
        {"overflowing size", "10000000000000000\r\n", ChunkResult::bad, ""},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", ChunkResult::bad, "hel"},
        {"CR without LF", "5\rhello\r\n", ChunkResult::bad, ""},
        {"size beyond the limit", "fffffffffffffff\r\n", ChunkResult::too_large, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // At once, byte by byte and in threes: step 1 parts each CR from its LF, and the outcome
        // must not depend on the cuts.
        for (size_t step : {size_t(0), size_t(1), size_t(3)}) {
            SCOPED_TRACE(step);
            Decoded decoded = decode(test.coded, step);
            EXPECT_EQ(decoded.result, test.result);
            EXPECT_EQ(decoded.data, test.data);
        }
    }
}

TEST(Chunks, DecodingStopsAtTheEndOfTheBodyAndKeepsTheLimit) {
    // What follows the body is the next request; it is not consumed.
    std::string coded = "3\r\nabc\r\n0\r\n\r\n";
    // The body takes 13 coded bytes: 3 for the size line, 5 for the data line and 5 for the
    // ending.
    Decoded decoded = decode(coded + "GET / HTTP/1.1\r\n");
    EXPECT_EQ(decoded.result, ChunkResult::done);
    EXPECT_EQ(decoded.consumed, coded.size());
    // The limit counts the data of every chunk together.
    EXPECT_EQ(decode("4\r\nabcd\r\n0\r\n\r\n", 0, 4).result, ChunkResult::done);
    // 4 and 1 bytes make 5, over the limit of 4, though each chunk alone is within it.
    EXPECT_EQ(decode("4\r\nabcd\r\n1\r\ne\r\n0\r\n\r\n", 0, 4).result, ChunkResult::too_large);
    // An endless extension or trailer section is refused.
    EXPECT_EQ(decode("1;" + std::string(CHUNK_LINE_MAX + 1, 'x')).result, ChunkResult::bad);
    std::string trailers;
    // Each line adds 110 bytes. No empty line ends the section, so bad instead of more shows that
    // its length was refused.
    while (trailers.size() <= CHUNK_TRAILERS_MAX)
        trailers += "X-Long: " + std::string(100, 'y') + "\r\n";
    EXPECT_EQ(decode("0\r\n" + trailers).result, ChunkResult::bad);
}

TEST(Http11, EtagAndDateHaveTheirForms) {
    // Size and modification time in hex, inside quotes: 725 is 2 * 256 + 13 * 16 + 5, hence 2d5.
    EXPECT_STREQ(file_etag(725, 0x6b27f04d), "\"2d5-6b27f04d\"");
    std::string date = http_date_now();
    // The time itself changes, so only the fixed length of 29 characters and the zone are checked.
    EXPECT_EQ(date.size(), strlen("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
}

}  // namespace
