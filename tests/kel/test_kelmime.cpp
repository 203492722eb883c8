// Tests of kelmime: Base64 decoding of credentials (padding, foreign
// characters, short input), the encoder as its inverse, media-type keys.
#include "kel/kelmime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Fills the buffer with 0x5a so that the byte just after the output shows whether the decoder ran
// over. That byte must exist, so a source may decode to at most 63 bytes, which is 84 characters.
std::string decoded(const char* source, size_t length) {
    unsigned char out[64];
    memset(out, 0x5a, sizeof out);
    size_t written = base64_decode(source, out, length);
    EXPECT_EQ(out[written], 0x5a) << "wrote past the groups it decoded";
    return std::string(reinterpret_cast<char*>(out), written);
}

TEST(KelmimeBase64, DecodesGroupsOfFourIntoThreeBytes) {
    // Padding decodes to zero bytes that stay in the count: the 28 characters of the longest case
    // are 7 groups, so 21 bytes come out for 19 characters of text.
    struct Case {
        const char* source;
        std::string bytes;
    } cases[] = {
        {"dXNlcjpwYXNz", "user:pass"},
        {"YQ==", std::string("a\0\0", 3)},
        {"YWI=", std::string("ab\0", 3)},
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::string("Aladdin:open sesame\0", 21)},
        {"", ""},
        {"YWJj", "abc"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(decoded(test.source, strlen(test.source)), test.bytes) << test.source;
}

TEST(KelmimeBase64, ForeignCharactersCountAsZeroAndShortTailsAreIgnored) {
    EXPECT_EQ(decoded("****", 4), std::string(3, '\0'));
    EXPECT_EQ(decoded("YWJjZA", 6), "abc");  // the last two characters make no group
    EXPECT_EQ(decoded("YW", 2), "");
    // Only the size is checked here. The byte 0x80 is negative where char is signed, which matters
    // to a decoder that uses characters as table indexes.
    std::string noisy = decoded("Y\x80Jj", 4);
    EXPECT_EQ(noisy.size(), 3u);
}

TEST(KelmimeBase64, EncoderIsTheInverse) {
    const std::string samples[] = {"",    "a",           "ab",
                                   "abc", "user:secret", std::string("\0\xff\x10", 3)};
    for (const std::string& sample : samples) {
        char text[64];
        size_t length = base64_encode(reinterpret_cast<const unsigned char*>(sample.data()),
                                      sample.size(), text);
        // Lengths round up to whole groups: 11 bytes give (11 + 2) / 3 * 4 = 16 characters.
        EXPECT_EQ(length, (sample.size() + 2) / 3 * 4);
        EXPECT_EQ(strlen(text), length);
        std::string back = decoded(text, length);
        // The decoded text may end in zero bytes from padding, so only the sample's own length is
        // compared.
        EXPECT_EQ(back.substr(0, sample.size()), sample);
    }
    char text[16];
    base64_encode(reinterpret_cast<const unsigned char*>("user:pass"), 9, text);
    EXPECT_STREQ(text, "dXNlcjpwYXNz");
}

TEST(KelmimeKey, ExtensionIsLowerCasedWithoutItsDot) {
    EXPECT_STREQ(mime_type_key(".HTM"), "mime:htm");
    EXPECT_STREQ(mime_type_key("Gif"), "mime:gif");
    EXPECT_STREQ(mime_type_key(""), "mime:");
    EXPECT_STREQ(mime_type_key(nullptr), "mime:");
    // An overlong extension is cut to MIME_EXTENSION_MAX characters, not refused.
    std::string long_extension(100, 'X');
    EXPECT_EQ(std::string(mime_type_key(long_extension.c_str())),
              "mime:" + std::string(MIME_EXTENSION_MAX, 'x'));
}

}  // namespace
