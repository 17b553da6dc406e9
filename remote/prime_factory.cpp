// Probable-prime test, sieved prime search and RSA key creation.
#include "prime_factory.h"

#include <atomic>

namespace
{

// Candidates sieved at once by find_prime.
constexpr unsigned kWindow = 1000;
// A composite number passes one round with a probability of at most 1/4, so the rounds multiply to
// at most 4^-100.
constexpr int kMillerRabinRounds = 100;
// Bound of the small-prime table used by key creation (303 primes).
constexpr unsigned kSmallPrimeBound = 2000;

// The Miller-Rabin bases come from a generator of this module's own (a 64-bit counter through
// the SplitMix64 finaliser), so that the test neither reseeds nor draws from the program's rand.
std::atomic<uint64_t> s_qwBaseCounter{0x5DEECE66DULL};

uint64_t NextBaseBits()
{
    // fetch_add returns the old counter, so the step is added again to get the new one. Being
    // atomic, it gives concurrent callers different values.
    uint64_t z = s_qwBaseCounter.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// A base in 2..p-2 (p > 4).
vlong RandomBase(const vlong& p)
{
    vlong x;
    // 64 bits are appended at a time until x is at least p, so that the remainder below can reach
    // the whole range.
    while (x < p)
    {
        const uint64_t r = NextBaseBits();
        const uint32_t words[2] = {static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)};
        vlong part;
        part.load(words, 2);
        x = (x << 64) + part;
    }
    // The remainder is 0 to p-4, which the 2 shifts to 2..p-2. For p = 11 and x = 20, 20 % 8 = 4
    // gives base 6.
    return vlong(2) + x % (p - vlong(3));
}

} // namespace

int is_probable_prime(const vlong& p)
{
    if (p.is_negative() || p.bits() <= 3)
    {
        const uint32_t v = p.is_negative() ? 0 : p.to_unsigned();
        return (v == 2 || v == 3 || v == 5 || v == 7) ? 1 : 0;
    }
    // An even number has no odd part to square up from.
    if (!p.bit(0))
        return 0;
    const vlong one(1);
    const vlong pm1 = p - one;
    monty context(p);
    // Cheap Fermat checks: a prime p gives a^(p-1) = 1 mod p, so most composites drop out before
    // the costly rounds.
    const uint32_t bases[] = {2, 3, 5, 7};
    for (uint32_t a : bases)
    {
        if (p.bits() <= 32 && p.to_unsigned() == a)
            return 1;
        if (context.exp(vlong(a), pm1) != one)
            return 0;
    }

    // Splits p-1 into 2^s * d with d odd; 13 gives d = 3 and s = 2. Base 2 then yields 2^3 = 8,
    // and one squaring gives 64 % 13 = 12 = p-1, so that round passes.
    vlong d = pm1;
    unsigned s = 0;
    while (!d.bit(0))
    {
        d >>= 1;
        s++;
    }
    for (int round = 0; round < kMillerRabinRounds; round++)
    {
        vlong y = context.exp(RandomBase(p), d);
        if (y == one || y == pm1)
            continue;
        for (unsigned j = 1;; j++)
        {
            if (j == s)
                return 0;
            y = (y * y) % p;
            if (y == pm1)
                break;
            // Reaching 1 without passing p-1 means 1 has another square root, which is impossible
            // modulo a prime.
            if (y == one)
                return 0;
        }
    }
    return 1;
}

// Sieve of the primes below MP, counted first so that the table has the exact size. An MP under 3
// leaves it empty, and find_prime then tests each candidate in full.
prime_factory::prime_factory(unsigned MP) : np(0), pl(nullptr)
{
    if (MP < 3)
        return;
    unsigned char* b = new unsigned char[MP + 1];
    for (unsigned i = 0; i <= MP; i++)
        b[i] = 1;
    for (unsigned p = 2; p < MP; p++)
        if (b[p])
        {
            np++;
            for (unsigned i = 2 * p; i < MP; i += p)
                b[i] = 0;
        }
    pl = new unsigned[np];
    unsigned n = 0;
    for (unsigned p = 2; p < MP; p++)
        if (b[p])
            pl[n++] = p;
    delete[] b;
}

prime_factory::~prime_factory()
{
    delete[] pl;
}

vlong prime_factory::find_prime(vlong start) const
{
    unsigned char possible[kWindow];
    const vlong one(1);
    for (;;)
    {
        for (unsigned i = 0; i < kWindow; i++)
            possible[i] = 1;
        for (unsigned i = 0; i < np; i++)
        {
            const unsigned p = pl[i];
            const unsigned r = start.mod_small(p);
            // j is the offset of the first multiple of p: start 100 and p = 7 leave 2, so offset 5
            // (105) is struck. A table prime is struck as its own multiple, so a start below the
            // table's bound skips it.
            for (unsigned j = r == 0 ? 0 : p - r; j < kWindow; j += p)
                possible[j] = 0;
        }
        for (unsigned i = 0; i < kWindow; i++)
        {
            if (possible[i] && is_probable_prime(start))
                return start;
            // start moves on for struck candidates too, keeping it in step with i and ready for
            // the next window.
            start += one;
        }
    }
}

vlong public_key::encrypt(const vlong& plain) const
{
    return modexp(plain, e, m);
}

// Each text is read as a base-256 number, "AB" being 65 * 256 + 66 = 16706, and ends at its first
// zero byte. The two texts must lead to different primes.
void private_key::create(const char* r1, const char* r2)
{
    prime_factory pf(kSmallPrimeBound);
    vlong x1, x2;
    const vlong base(256);
    for (const char* s = r1; s != nullptr && *s != 0; s++)
        x1 = x1 * base + vlong(static_cast<uint8_t>(*s));
    for (const char* s = r2; s != nullptr && *s != 0; s++)
        x2 = x2 * base + vlong(static_cast<uint8_t>(*s));
    p = pf.find_prime(x1);
    q = pf.find_prime(x2);
    if (p > q)
    {
        const vlong t = p;
        p = q;
        q = t;
    }
    m = p * q;
    e = vlong(65537);
    const vlong one(1), two(2);
    // e must share no factor with p-1 or q-1, or no private exponent exists. Steps of two keep it
    // odd, as both are even.
    while (gcd(p - one, e) != one || gcd(q - one, e) != one)
        e += two;
}
