// SHA-1 against Python's hashlib, fed in odd pieces, and the decimal text of 64-bit numbers.
#include "SHA1.h"
#include "int64.h"

#include "file_tools.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Checks SHA-1 digests and their text form, then the conversion of eight big-endian bytes to
// decimal. A case holds a unit and a repeat count, so a long message reaches the Python script as
// a short argument while Repeat builds the same bytes here. Digest feeds those bytes through
// Reset, Build, Final and FetchRawDigest, in that order, and the result must not depend on how
// they were split.
struct Sha1Case
{
    const char* name;
    std::string unit; // repeated `count` times
    size_t count;
};

std::string Repeat(const std::string& unit, size_t count)
{
    std::string s;
    s.reserve(unit.size() * count);
    for (size_t i = 0; i < count; i++)
        s += unit;
    return s;
}

// After the first piece the step stays between 2 and 68: from 1 it runs 1, 3, 5 up to 67, then 2,
// 4 up to 68, then 3 again. An empty message never enters the loop, so its digest comes from Reset
// and Final alone.
std::string Digest(const std::string& message, size_t piece)
{
    CSHA1 sha;
    sha.Reset();
    const auto* p = reinterpret_cast<const uint8_t*>(message.data());
    size_t done = 0;
    // Pieces of varying odd sizes, so that blocks fill across calls.
    for (size_t step = piece; done < message.size(); step = step % 67 + 2)
    {
        // The last piece is cut to what is left, so a first step larger than the message feeds it
        // whole in one call.
        const size_t n = std::min(step, message.size() - done);
        sha.Build(p + done, static_cast<uint32_t>(n));
        done += n;
    }
    sha.Final();
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha.FetchRawDigest(digest);
    return testsupport::ToHex(digest, sizeof digest);
}

} // namespace

TEST(Sha1, DigestsMatchHashlibForEdgeLengthsFedInOddPieces)
{
    // Padding adds one marker byte and an 8-byte length: 55 bytes just fill a 64-byte block, while
    // 56 need a second one.
    const std::string pattern = testsupport::Pattern(65, 7);
    const std::vector<Sha1Case> cases = {
        {"empty", "", 1},
        {"abc", "abc", 1},
        {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1},
        {"million a", "a", 1000000},
        {"55 bytes", pattern.substr(0, 55), 1},
        {"56 bytes", pattern.substr(0, 56), 1},
        {"63 bytes", pattern.substr(0, 63), 1},
        {"64 bytes", pattern.substr(0, 64), 1},
        {"65 bytes", pattern, 1},
    };
    std::vector<std::string> args = {"sha1"};
    // "abc" is sent as 616263*1 and the million as 61*1000000.
    for (const auto& c : cases)
        args.push_back(testsupport::ToHex(c.unit) + "*" + std::to_string(c.count));
    const auto digests = testsupport::RunPython("unit/remote/crypto_reference.py", args);
    ASSERT_EQ(digests.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
    {
        const std::string message = Repeat(cases[i].unit, cases[i].count);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, message.size() + 1})
            EXPECT_EQ(Digest(message, piece), digests[i]) << cases[i].name << " in pieces from " << piece;
    }
}

TEST(Sha1, TextFormIsUpperCaseHexPairsJoinedByDashes)
{
    CSHA1 sha;
    sha.Reset();
    sha.Build(reinterpret_cast<const uint8_t*>("abc"), 3);
    sha.Final();
    // Twenty bytes give 40 digits and 19 dashes, 59 characters plus the terminator.
    char text[64] = {};
    sha.Fetch(text);
    EXPECT_STREQ(text, "A9-99-3E-36-47-06-81-6A-BA-3E-25-71-78-50-C2-6C-9C-D0-D8-9D");
    char first = 0, second = 0;
    CSHA1::Lower(0xAB, &first, &second);
    EXPECT_EQ(std::string() + first + second, "ab");
    EXPECT_EQ(sha.Build("ignored"), 1);
}

TEST(Sha1, ResetAfterFinalStartsAFreshMessage)
{
    CSHA1 sha;
    sha.Reset();
    sha.Build(reinterpret_cast<const uint8_t*>("xyz"), 3);
    sha.Final();
    // The digest expected below is that of the empty message, so anything left over from "xyz"
    // would change it.
    sha.Reset();
    sha.Final();
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha.FetchRawDigest(digest);
    EXPECT_EQ(testsupport::ToHex(digest, sizeof digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Int64, DecimalTextOfBigEndianBytes)
{
    struct Case
    {
        std::string hex;
        const char* text;
    };
    // A 1 in the third byte has five bytes after it, so it counts 2^40, or 1099511627776. The
    // largest value takes 20 digits plus a terminator.
    const Case cases[] = {
        {"0000000000000000", "0"},
        {"ffffffffffffffff", "18446744073709551615"},
        {"0000010000000000", "1099511627776"},
        {"0000000000000009", "9"},
        {"000000000000000a", "10"},
        {"0000000100000000", "4294967296"},
        {"8000000000000000", "9223372036854775808"},
    };
    int64 converter;
    for (const auto& c : cases)
    {
        const auto bytes = testsupport::FromHex(c.hex);
        // The leading 'x' shows up in the text comparison if nothing is written.
        char out[INT64_TEXT_SIZE] = {'x'};
        EXPECT_EQ(converter.uint64tostr(bytes.data(), out), out);
        EXPECT_STREQ(out, c.text) << c.hex;
    }
}

TEST(Int64, NullArguments)
{
    int64 converter;
    const uint8_t zero[8] = {};
    EXPECT_EQ(converter.uint64tostr(zero, nullptr), nullptr);
    char out[INT64_TEXT_SIZE] = "junk";
    // A null input still clears the output, so the old "junk" must be gone.
    EXPECT_EQ(converter.uint64tostr(nullptr, out), out);
    EXPECT_STREQ(out, "");
}
