// Probable primes, the prime search and the RSA key classes.
#pragma once

#include "vlong.h"

// 1 when p is prime with overwhelming probability (Fermat tests with bases 2, 3, 5 and 7, then
// 100 Miller-Rabin rounds with bases drawn from a generator of this module's own); 0 otherwise.
int is_probable_prime(const vlong& p);

// The primes below a bound, for sieving candidate windows.
class prime_factory
{
  public:
    explicit prime_factory(unsigned MP);
    ~prime_factory();
    prime_factory(const prime_factory&) = delete;
    prime_factory& operator=(const prime_factory&) = delete;

    // The first probable prime not below start (a prime below the bound itself is skipped, as
    // the sieve marks it).
    vlong find_prime(vlong start) const;

    unsigned np;  // number of small primes
    unsigned* pl; // the small primes, ascending
};

class public_key
{
  public:
    vlong m, e;
    // x^e mod m.
    vlong encrypt(const vlong& plain) const;
};

class private_key : public public_key
{
  public:
    vlong p, q;
    // A key pair from two seed strings (each read as a big-endian number up to its terminating
    // zero): p and q the first primes from each seed, p < q, m = p * q, e = 65537 or the next
    // odd value coprime to p - 1 and q - 1.
    void create(const char* r1, const char* r2);
};
