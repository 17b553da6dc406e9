// MD5 digests against the RFC 1321 test suite and Python's hashlib.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "md5.h"
#include "py_reference.h"

namespace
{

// The length comes from size(), so an empty text is still hashed, as zero bytes.
std::string DigestHex(const std::string& text)
{
    uint8_t digest[16];
    CalculateMD5(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), digest);
    return reference::ToHex(digest, sizeof(digest));
}

} // namespace

TEST(Md5, MatchesTheRfc1321TestSuite)
{
    const struct
    {
        std::string text;
        const char* pDigest;
    } kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(DigestHex(c.text), c.pDigest) << '"' << c.text << '"';
}

TEST(Md5, MatchesHashlibForEveryLengthUpTo300AndAroundBlockBoundaries)
{
    const std::vector<std::string> lines = reference::RunPython("digest_reference.py", {"md5", "1108"});
    // Stops here if the reference gave too little output; otherwise the loop would pass having
    // compared little or nothing.
    ASSERT_GT(lines.size(), 300u);
    for (const std::string& line : lines)
    {
        const std::vector<std::string> fields = reference::Fields(line);
        // Both fields are indexed below, so a line that does not split in two must end the test
        // first.
        ASSERT_EQ(fields.size(), 2u);
        std::vector<uint8_t> data = reference::FromHex(fields[0]);

        uint8_t digest[16];
        CalculateMD5(data.data(), static_cast<uint32_t>(data.size()), digest);
        EXPECT_EQ(reference::ToHex(digest, 16), fields[1]) << "length " << data.size();

        // The digest-first entry point gives the same bytes.
        uint8_t digest2[16];
        MD5_H(digest2, data.data(), static_cast<uint32_t>(data.size()));
        EXPECT_EQ(memcmp(digest, digest2, 16), 0) << "length " << data.size();
    }
}

TEST(Md5, PiecewiseUpdatesGiveTheOneShotDigest)
{
    std::vector<uint8_t> data(1000);
    // The cast wraps modulo 256: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is odd,
    // the bytes repeat only after 256, so neighbouring 64-byte blocks differ and a block skipped
    // or hashed twice would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t expected[16];
    CalculateMD5(data.data(), static_cast<uint32_t>(data.size()), expected);

    // MD5 works on 64-byte blocks. Pieces of 63 and 65 shift the block boundary at each update, 64
    // keeps it aligned, and 1 and 3 fill a block over many calls.
    for (uint32_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u})
    {
        MD5_CTX context;
        MD5Init(&context);
        for (size_t offset = 0; offset < data.size(); offset += piece)
        {
            // The last piece is cut to what is left: with 127, seven pieces cover 889 bytes and
            // the eighth has 111.
            const uint32_t length = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - offset));
            MD5Update(&context, data.data() + offset, length);
        }
        uint8_t digest[16];
        MD5Final(digest, &context);
        EXPECT_EQ(memcmp(digest, expected, 16), 0) << "pieces of " << piece;
    }
}
