// Base64 encoding and decoding against Python's base64 module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "py_reference.h"

namespace
{

// The buffer holds four characters per started group of three bytes, plus the terminator: 16 bytes
// need 4 * 6 + 1 = 25. The 0x55 fill makes sure that a zero found at the end was written by the
// encoder.
std::string Encode(const std::vector<uint8_t>& data)
{
    std::vector<char> out(4 * ((data.size() + 2) / 3) + 1, '\x55');
    const uint32_t n = encode_base64(data.data(), out.data(), static_cast<uint32_t>(data.size()));
    // Zero-length input writes nothing at all, not even a terminator, so there is none to check.
    if (!data.empty())
    {
        EXPECT_EQ(out[n], '\0');
    }
    return std::string(out.data(), n);
}

} // namespace

TEST(Base64, EncodesShortInputsWithPadding)
{
    EXPECT_EQ(Encode({'a', 'b', 'c'}), "YWJj");
    // The bits 00000000 11111111 split into 0, 15 and 60 once two zero bits are added, which gives
    // A, P, 8 and one pad.
    EXPECT_EQ(Encode({0x00, 0xFF}), "AP8=");
    EXPECT_EQ(Encode({0xFB}), "+w==");

    // A 16-byte digest takes 24 characters, ending in two pads.
    std::vector<uint8_t> digest(16, 0xA5);
    const std::string text = Encode(digest);
    EXPECT_EQ(text.size(), 24u);
    EXPECT_EQ(text.substr(22), "==");
}

TEST(Base64, ZeroLengthWritesNothing)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(encode_base64(bytes, out, 0), 0u);
    EXPECT_EQ(out[0], 'x');
    // The length argument decides, not the text: "QUJD" is a whole group, yet length 0 leaves the
    // output untouched.
    EXPECT_EQ(decode_base64("QUJD", bytes, 0), 0u);
    EXPECT_EQ(bytes[0], 1);
}

TEST(Base64, EncodingMatchesPythonForEveryLengthUpTo300)
{
    const std::vector<std::string> lines = reference::RunPython("digest_reference.py", {"b64encode", "1114"});
    // One line for each length from 0 to 300.
    ASSERT_EQ(lines.size(), 301u);
    for (const std::string& line : lines)
    {
        const std::vector<std::string> fields = reference::Fields(line);
        ASSERT_EQ(fields.size(), 2u);
        const std::vector<uint8_t> data = reference::FromHex(fields[0]);
        // The reference prints "-" for an empty text.
        const std::string expected = (fields[1] == "-") ? "" : fields[1];
        const std::string text = Encode(data);
        EXPECT_EQ(text, expected) << "length " << data.size();

        // Round trip: the decoder gives the bytes back, followed by a zero byte per pad.
        std::vector<uint8_t> back(3 * (text.size() / 4) + 1, 0x55);
        const uint32_t n = decode_base64(text.data(), back.data(), static_cast<uint32_t>(text.size()));
        // The returned length counts pads as bytes: one byte of data encodes to four characters
        // and comes back as 3.
        ASSERT_EQ(n, 3 * (text.size() / 4));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << "length " << data.size();
        // The loop runs to n inclusive because the decoder also writes a zero after the last
        // decoded byte; the buffer's extra byte is there for it. Empty text writes nothing, hence
        // the guard.
        for (size_t i = data.size(); !text.empty() && i <= n; i++)
            EXPECT_EQ(back[i], 0) << "length " << data.size() << " byte " << i;
    }
}

TEST(Base64, DecodingMatchesPythonWithStrayCharactersCountingAsZero)
{
    const std::vector<std::string> lines = reference::RunPython("digest_reference.py", {"b64decode", "1114"});
    ASSERT_EQ(lines.size(), 602u);
    for (const std::string& line : lines)
    {
        const std::vector<std::string> fields = reference::Fields(line);
        ASSERT_EQ(fields.size(), 2u);
        // The input travels as hex too, so stray characters cannot upset the splitting into
        // fields.
        const std::vector<uint8_t> raw = reference::FromHex(fields[0]);
        const std::vector<uint8_t> expected = reference::FromHex(fields[1]);

        // Exactly the text, in a buffer of its own size, so that a read past it is caught.
        std::vector<char> text(raw.begin(), raw.end());
        std::vector<uint8_t> out(3 * (raw.size() / 4) + 1, 0x55);
        const uint32_t n = decode_base64(text.data(), out.data(), static_cast<uint32_t>(text.size()));
        ASSERT_EQ(n, expected.size()) << fields[0];
        EXPECT_EQ(reference::ToHex(out.data(), n), reference::ToHex(expected.data(), expected.size()))
            << fields[0];
        // Input shorter than a group still gets the closing zero, at out[0]; only empty input
        // leaves the buffer as it was.
        if (!raw.empty())
        {
            EXPECT_EQ(out[n], 0) << fields[0];
        }
    }
}

TEST(Base64, DecodesWholeGroupsOnlyAndCountsPadsInTheLength)
{
    const struct
    {
        const char* pText;
        uint32_t length;
        uint32_t expectedLength;
        std::vector<uint8_t> expected;
    } kCases[] = {
        {"YWJj", 4, 3, {'a', 'b', 'c'}},
        {"YWJjZ", 5, 3, {'a', 'b', 'c'}},   // the fifth character is ignored
        {"YWJ", 3, 0, {}},                  // no whole group
        {"AP8=", 4, 3, {0x00, 0xFF, 0x00}}, // the pad decodes as a zero byte
        {"+w==", 4, 3, {0xFB, 0x00, 0x00}},
    };
    for (const auto& c : kCases)
    {
        uint8_t out[8];
        memset(out, 0x55, sizeof(out));
        // The length is passed separately, and only length / 4 groups count: 5 characters give 3
        // bytes, 3 characters give none.
        EXPECT_EQ(decode_base64(c.pText, out, c.length), c.expectedLength) << c.pText;
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.expectedLength), c.expected) << c.pText;
        EXPECT_EQ(out[c.expectedLength], 0) << c.pText;
    }

    // 24 characters of a digest decode to 18 bytes, the last two zero.
    std::vector<uint8_t> digest(16);
    for (size_t i = 0; i < digest.size(); i++)
        digest[i] = static_cast<uint8_t>(0xF0 + i);
    const std::string text = Encode(digest);
    // Decoding a 16-byte digest needs more room than the digest itself: 24 / 4 * 3 = 18 bytes plus
    // the closing zero.
    uint8_t out[19];
    ASSERT_EQ(decode_base64(text.data(), out, 24), 18u);
    EXPECT_EQ(memcmp(out, digest.data(), 16), 0);
    EXPECT_EQ(out[16], 0);
    EXPECT_EQ(out[17], 0);
}
