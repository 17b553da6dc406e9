// Arbitrary-precision signed integers on 32-bit units, with the arithmetic that RSA needs:
// signed addition and subtraction, multiplication, truncating division, comparison, word-array
// conversion, Montgomery exponentiation, modular inverse and greatest common divisor.
#pragma once

#include <cstdint>

// A growable array of 32-bit units, least significant first; the unit at n - 1 is not zero.
class flex_unit
{
  public:
    flex_unit() : a(nullptr), z(0), n(0) {}
    ~flex_unit();
    flex_unit(const flex_unit&) = delete;
    flex_unit& operator=(const flex_unit&) = delete;

    void clear() { n = 0; }
    // Grows the storage to at least x units, keeping the used ones; never shrinks.
    void reserve(unsigned x);
    // Writes unit i: growing with zero units when needed, trimming zero units from the top.
    void set(unsigned i, uint32_t x);
    uint32_t get(unsigned i) const { return i < n ? a[i] : 0; }
    // this := x * y mod 2^keep.
    void fast_mul(const flex_unit& x, const flex_unit& y, unsigned keep);

    uint32_t* a; // the units
    unsigned z;  // units allocated
    unsigned n;  // units used
};

// A magnitude shared between vlong objects.
class vlong_value : public flex_unit
{
  public:
    vlong_value() : share(0) {}

    void init(uint32_t x);
    void copy(const vlong_value& x);
    bool is_zero() const { return n == 0; }
    unsigned bits() const;
    int bit(unsigned i) const { return (get(i / 32) >> (i % 32)) & 1; }
    void setbit(unsigned i) { set(i / 32, get(i / 32) | (1u << (i % 32))); }
    void clearbit(unsigned i) { set(i / 32, get(i / 32) & ~(1u << (i % 32))); }
    // Compares magnitudes: -1, 0 or 1.
    int cf(const vlong_value& x) const;
    void shl();
    void shr();
    void shr(unsigned x);
    void shl(unsigned x);
    void add(const vlong_value& x);
    // Requires this >= x.
    void subtract(const vlong_value& x);
    void mul(const vlong_value& x, const vlong_value& y);
    // this := x / y and rem := x % y; false (and nothing changed) when y is zero.
    bool divide(const vlong_value& x, const vlong_value& y, vlong_value& rem);
    // The remainder of the magnitude by a small divisor (not zero).
    uint32_t mod_small(uint32_t d) const;
    uint32_t to_unsigned() const { return get(0); }

    unsigned share; // other vlong objects using this value
};

class vlong
{
  public:
    vlong(uint32_t x = 0);
    vlong(const vlong& x);
    vlong& operator=(const vlong& x);
    ~vlong();

    // Value := the n words, the first word least significant (non-negative).
    void load(const uint32_t* a, unsigned n);
    // Writes units 0..n-1, the first least significant, with zero words above the value.
    void store(uint32_t* a, unsigned n) const;
    // Value := the big-endian bytes (non-negative); leading zero bytes are allowed.
    void load_bytes(const uint8_t* p, unsigned n);
    // Writes the magnitude as exactly n big-endian bytes; false (nothing written) when it does
    // not fit.
    bool store_bytes(uint8_t* p, unsigned n) const;
    // Bytes needed for the magnitude (0 for zero).
    unsigned bytes() const { return (bits() + 7) / 8; }

    unsigned bits() const { return value->bits(); }
    int bit(unsigned i) const { return value->bit(i); }
    void setbit(unsigned i);
    void clearbit(unsigned i);
    uint32_t to_unsigned() const { return value->to_unsigned(); }
    // The remainder of the magnitude by a small divisor (not zero).
    uint32_t mod_small(uint32_t d) const { return value->mod_small(d); }
    bool is_zero() const { return value->is_zero(); }
    bool is_negative() const { return negative != 0 && !value->is_zero(); }

    // -1, 0 or 1; zero counts as non-negative.
    int cf(const vlong& x) const;
    friend bool operator==(const vlong& x, const vlong& y) { return x.cf(y) == 0; }
    friend bool operator!=(const vlong& x, const vlong& y) { return x.cf(y) != 0; }
    friend bool operator<(const vlong& x, const vlong& y) { return x.cf(y) < 0; }
    friend bool operator>(const vlong& x, const vlong& y) { return x.cf(y) > 0; }
    friend bool operator<=(const vlong& x, const vlong& y) { return x.cf(y) <= 0; }
    friend bool operator>=(const vlong& x, const vlong& y) { return x.cf(y) >= 0; }

    vlong& operator+=(const vlong& x);
    vlong& operator-=(const vlong& x);
    vlong& operator>>=(unsigned n);
    friend vlong operator+(const vlong& x, const vlong& y);
    friend vlong operator-(const vlong& x, const vlong& y);
    friend vlong operator*(const vlong& x, const vlong& y);
    // Truncating division: the quotient's sign is the exclusive or of the signs, the remainder
    // takes the dividend's sign. A zero divisor gives a quotient of 0 and the dividend as the
    // remainder (see divide).
    friend vlong operator/(const vlong& x, const vlong& y);
    friend vlong operator%(const vlong& x, const vlong& y);
    friend vlong operator<<(const vlong& x, unsigned n);
    // Quotient and remainder at once; false when y is zero.
    static bool divide(const vlong& x, const vlong& y, vlong& q, vlong& r);

    // x * y mod 2^keep (non-negative operands).
    static vlong fast_mul(const vlong& x, const vlong& y, unsigned keep);
    vlong abs() const;

  private:
    // Takes a private copy of a shared value before a change.
    void docopy();
    void normalise()
    {
        if (value->is_zero())
            negative = 0;
    }

    vlong_value* value;
    int negative;
};

// Montgomery multiplication modulo one odd m.
class monty
{
  public:
    explicit monty(const vlong& M);
    // x^e mod m, for 0 <= x < m.
    vlong exp(const vlong& x, const vlong& e);

  private:
    void mul(vlong& x, const vlong& y);
    vlong monty_exp(const vlong& x, const vlong& e);

    vlong m, n1;
    vlong T, k;
    unsigned N;
    vlong R, R1;
};

// x^e mod m for m > 0 and e >= 0 (an even m falls back to plain square-and-multiply).
vlong modexp(const vlong& x, const vlong& e, const vlong& m);
// The inverse of a modulo m (a in 1..m-1, coprime to m).
vlong modinv(const vlong& a, const vlong& m);
vlong gcd(const vlong& x, const vlong& y);
