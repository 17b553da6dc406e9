// The probable-prime test, the prime search and key pairs from seeds, against sympy.
#include "prime_factory.h"
#include "vlong_support.h"

#include "process_tools.h"

#include <gtest/gtest.h>

namespace
{

// Checks the prime and key arithmetic by comparing its results, as hex text, with values computed
// by a Python script. RunPython hands back lines whose fields pair an input with its expected
// result or hold the parts of one key. The line count is asserted first, since an empty answer
// would let a loop pass without checking anything.
const char kScript[] = "unit/remote/crypto_reference.py";

} // namespace

TEST(Primes, SmallPrimeTableBelow2000)
{
    prime_factory pf(2000);
    ASSERT_EQ(pf.np, 303u);
    EXPECT_EQ(pf.pl[0], 2u);
    EXPECT_EQ(pf.pl[1], 3u);
    // With 303 entries the last index is 302, so this pins the table's upper end.
    EXPECT_EQ(pf.pl[302], 1999u);
}

TEST(Primes, FindPrimeEqualsSympyNextprimeForRandomPrimeAndEvenStarts)
{
    const auto lines = testsupport::RunPython(kScript, {"primes", "9103", "9"});
    ASSERT_EQ(lines.size(), 9u);
    prime_factory pf(2000);
    for (const auto& line : lines)
    {
        const auto f = testsupport::Fields(line);
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(VlongToHex(pf.find_prime(VlongFromHex(f[0]))), f[1]) << line;
    }
}

TEST(Primes, ProbablePrimeTestOnSmallAndKnownValues)
{
    struct Case
    {
        const char* hex;
        int prime;
    };
    // Values are hex: 19 is 25, or 5 * 5. 561 is 3 * 11 * 17 and passes a plain Fermat test for
    // every base coprime to it.
    const Case cases[] = {
        {"0", 0},
        {"1", 0},
        {"2", 1},
        {"3", 1},
        {"4", 0},
        {"5", 1},
        {"7", 1},
        {"9", 0},
        {"b", 1},
        {"d", 1},
        {"19", 0},
        {"7cf", 1},
        {"7d3", 1}, // 1999, 2003
        {"231", 0}, // 561, a Carmichael number
        {"-7", 0},
        {"fffffffb", 1},                                         // 2^32 - 5
        {"ffffffffffffffffffffffffffffffffffffffffffffff13", 1}, // 2^192 - 237
        {"fffffffffffffffffffffffffffffffffffffffffffffff1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_probable_prime(VlongFromHex(c.hex)), c.prime) << c.hex;
}

TEST(Primes, ProductsOfTwo96BitPrimesAreRejected)
{
    // Factors this large lie far above the 2000 limit of the small table, so small divisors cannot
    // expose these products.
    const auto lines = testsupport::RunPython(kScript, {"composites", "96", "4"});
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines)
        EXPECT_EQ(is_probable_prime(VlongFromHex(line)), 0) << line;
}

TEST(Primes, KeyPairFromSeedStrings)
{
    // Two 24-byte seeds shaped as key creation shapes them: no zero byte, top bits set, odd.
    const char seed1[] =
        "\xd1\x07\x9a\x33\x01\xfe\x45\x6b\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee"
        "\x01\x03";
    const char seed2[] =
        "\xc4\x55\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"
        "\x15\x17";
    const auto lines = testsupport::RunPython(
        kScript, {"keypair", testsupport::ToHex(std::string(seed1)), testsupport::ToHex(std::string(seed2))});
    ASSERT_EQ(lines.size(), 1u);
    const auto f = testsupport::Fields(lines[0]);
    ASSERT_EQ(f.size(), 4u);
    private_key key;
    key.create(seed1, seed2);
    EXPECT_EQ(VlongToHex(key.p), f[0]);
    EXPECT_EQ(VlongToHex(key.q), f[1]);
    EXPECT_EQ(VlongToHex(key.m), f[2]);
    EXPECT_EQ(VlongToHex(key.e), f[3]);
    // Two 192-bit primes with their top two bits set are each at least 3/4 of 2^192, so their
    // product is at least 9/16 of 2^384 and needs all 384 bits.
    EXPECT_EQ(key.m.bits(), 384u);
    // The private exponent undoes the public one.
    const vlong one(1);
    const vlong d = modinv(key.e, (key.p - one) * (key.q - one));
    // The message must stay below the modulus, because decryption returns it modulo key.m; 32 hex
    // digits are well within 384 bits.
    const vlong message = VlongFromHex("1234567890abcdef1234567890abcdef");
    EXPECT_EQ(modexp(key.encrypt(message), d, key.m), message);
}
