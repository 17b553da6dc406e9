// Big-integer arithmetic against Python integers on generated tables (fixed seeds), and the
// word-array conversions and value sharing.
#include "vlong.h"
#include "vlong_support.h"

#include "process_tools.h"

#include <gtest/gtest.h>

namespace
{

// Runs the script with a command, a seed and a count, and returns its output line by line. The
// unnamed namespace keeps this helper apart from a Reference in another test source.
std::vector<std::string> Reference(const std::string& command, int seed, int count)
{
    return testsupport::RunPython("unit/remote/crypto_reference.py",
                                  {command, std::to_string(seed), std::to_string(count)});
}

} // namespace

// Quotients round toward zero and remainders take the dividend's sign: -7 / 2 is -3 rest -1, where
// Python's own // and % give -4 rest 1.
TEST(Vlong, ArithmeticMatchesPythonWithTruncatingDivision)
{
    const auto lines = Reference("arith", 4301, 150);
    // Without a minimum count, a script that printed nothing would let the loop pass with no
    // checks made.
    ASSERT_GT(lines.size(), 600u);
    for (const auto& line : lines)
    {
        const auto f = testsupport::Fields(line);
        ASSERT_EQ(f.size(), 4u) << line;
        const vlong a = VlongFromHex(f[1]), b = VlongFromHex(f[2]);
        std::string got;
        if (f[0] == "add")
            got = VlongToHex(a + b);
        else if (f[0] == "sub")
            got = VlongToHex(a - b);
        else if (f[0] == "mul")
            got = VlongToHex(a * b);
        else if (f[0] == "div")
            got = VlongToHex(a / b);
        else if (f[0] == "mod")
            got = VlongToHex(a % b);
        else if (f[0] == "cmp")
        {
            // The expected field is -1, 0 or 1, so cf must return exactly these values, not just
            // the right sign. The operators are checked against the same field.
            got = std::to_string(a.cf(b));
            EXPECT_EQ(a < b, f[3] == "-1") << line;
            EXPECT_EQ(a == b, f[3] == "0") << line;
            EXPECT_EQ(a >= b, f[3] != "-1") << line;
        }
        // An operation name not handled above leaves got empty, which matches no printed number.
        EXPECT_EQ(got, f[3]) << line;
    }
}

TEST(Vlong, CompoundOperatorsAgreeWithBinaryOnes)
{
    const auto lines = Reference("arith", 77, 20);
    for (const auto& line : lines)
    {
        const auto f = testsupport::Fields(line);
        if (f[0] != "add" && f[0] != "sub")
            continue;
        vlong a = VlongFromHex(f[1]);
        const vlong original = a;
        if (f[0] == "add")
            a += VlongFromHex(f[2]);
        else
            a -= VlongFromHex(f[2]);
        EXPECT_EQ(VlongToHex(a), f[3]) << line;
        // The copy shared the value before the change and keeps the old one.
        EXPECT_EQ(VlongToHex(original), f[1]) << line;
    }
}

TEST(Vlong, ModexpModinvAndGcdMatchPython)
{
    const auto lines = Reference("modular", 9103, 60);
    ASSERT_GT(lines.size(), 120u);
    for (const auto& line : lines)
    {
        const auto f = testsupport::Fields(line);
        if (f[0] == "modexp")
        {
            // modexp has three operands and its result in f[4]; modinv and gcd have two and the
            // result in f[3].
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(VlongToHex(modexp(VlongFromHex(f[1]), VlongFromHex(f[2]), VlongFromHex(f[3]))), f[4])
                << line;
        }
        else if (f[0] == "modinv")
            EXPECT_EQ(VlongToHex(modinv(VlongFromHex(f[1]), VlongFromHex(f[2]))), f[3]) << line;
        else if (f[0] == "gcd")
            EXPECT_EQ(VlongToHex(gcd(VlongFromHex(f[1]), VlongFromHex(f[2]))), f[3]) << line;
        else
            ADD_FAILURE() << line;
    }
}

TEST(Vlong, ModexpWithEvenModulusOrZeroExponent)
{
    // x^e mod m computed in Python: pow(0x123456789abcdef, 65537, 2**100 + 6) and so on.
    EXPECT_EQ(VlongToHex(modexp(VlongFromHex("123456789abcdef"), vlong(0), VlongFromHex("1000"))), "1");
    // Even moduli deserve their own cases because Montgomery reduction, a common way to do modexp,
    // needs an odd one.
    EXPECT_EQ(VlongToHex(modexp(vlong(3), vlong(5), vlong(16))), "3");       // 243 mod 16
    EXPECT_EQ(VlongToHex(modexp(vlong(7), vlong(10), vlong(1))), "0");       // anything mod 1
    EXPECT_EQ(VlongToHex(modexp(vlong(2), vlong(100), vlong(1000))), "178"); // 376 = 0x178
}

TEST(Vlong, LoadAndStoreWords)
{
    // Words run from least to most significant, so the value is 2^64 + 0x0123456789abcdef, which
    // has 65 bits. The two zero words on top must not count.
    const uint32_t words[5] = {0x89abcdefu, 0x01234567u, 0x00000001u, 0, 0};
    vlong v;
    v.load(words, 5);
    EXPECT_EQ(v.bits(), 65u);
    EXPECT_EQ(VlongToHex(v), "10123456789abcdef");
    // Filled with nonzero values so that the zeros expected above the third word prove that store
    // wrote them.
    uint32_t out[6] = {1, 2, 3, 4, 5, 6};
    v.store(out, 6);
    EXPECT_EQ(out[0], 0x89abcdefu);
    EXPECT_EQ(out[1], 0x01234567u);
    EXPECT_EQ(out[2], 1u);
    EXPECT_EQ(out[3], 0u);
    EXPECT_EQ(out[5], 0u);
    vlong zero;
    zero.load(words + 3, 2);
    EXPECT_TRUE(zero.is_zero());
    EXPECT_EQ(zero.bits(), 0u);
}

TEST(Vlong, BytesConvertWithLeadingZerosAndExactWidth)
{
    // Bytes run the other way, most significant first: 01 00 01 is 65537, and the leading zeros do
    // not add to bytes().
    const uint8_t bytes[] = {0x00, 0x00, 0x01, 0x00, 0x01};
    vlong v;
    v.load_bytes(bytes, sizeof bytes);
    EXPECT_EQ(v.to_unsigned(), 65537u);
    EXPECT_EQ(v.bytes(), 3u);
    uint8_t out[6];
    ASSERT_TRUE(v.store_bytes(out, 6));
    EXPECT_EQ(testsupport::ToHex(out, 6), "000000010001");
    // Three bytes do not fit in two, so the call must report failure instead of cutting the
    // number.
    EXPECT_FALSE(v.store_bytes(out, 2));
}

TEST(Vlong, DivisionByZeroFailsInsteadOfLooping)
{
    const vlong a = VlongFromHex("-123456789abcdef0123");
    // Starting both at 5 shows that divide sets its outputs even when it returns false: quotient 0
    // and remainder a, which still satisfies a = q * b + r.
    vlong q(5), r(5);
    EXPECT_FALSE(vlong::divide(a, vlong(0), q, r));
    EXPECT_TRUE(q.is_zero());
    EXPECT_EQ(r, a);
    EXPECT_TRUE((a / vlong(0)).is_zero());
    EXPECT_EQ(a % vlong(0), a);
}

TEST(Vlong, ZeroIsNeverNegative)
{
    const vlong a = VlongFromHex("-5");
    const vlong zero = a - a;
    // Asked directly because VlongToHex returns "0" for a zero before it looks at the sign.
    EXPECT_FALSE(zero.is_negative());
    EXPECT_EQ(zero, vlong(0));
    EXPECT_TRUE(vlong(0) > a);
    EXPECT_EQ(VlongToHex(vlong(0) * a), "0");
    EXPECT_EQ(VlongToHex(a % vlong(5)), "0");
}
