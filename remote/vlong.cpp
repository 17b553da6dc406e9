// Arbitrary-precision integers: unit arrays, shared magnitudes, signed operators, Montgomery
// exponentiation, modular inverse and greatest common divisor.
#include "vlong.h"

#include <cstring>

// --- flex_unit ----------------------------------------------------------------------------------

flex_unit::~flex_unit()
{
    delete[] a;
}

void flex_unit::reserve(unsigned x)
{
    if (x <= z)
        return;
    // Units from n upward stay uninitialised here, so whoever raises n must write them first, as
    // set, add and fast_mul do.
    uint32_t* na = new uint32_t[x];
    if (n > 0)
        memcpy(na, a, n * sizeof(uint32_t));
    delete[] a;
    a = na;
    z = x;
}

void flex_unit::set(unsigned i, uint32_t x)
{
    if (i < n)
    {
        a[i] = x;
        // Clearing the top unit can expose zero units beneath it, hence the loop: units 5, 0, 7
        // with unit 2 set to 0 end with n = 1.
        if (x == 0)
            while (n > 0 && a[n - 1] == 0)
                n--;
    }
    else if (x != 0)
    {
        reserve(i + 1);
        for (unsigned j = n; j < i; j++)
            a[j] = 0;
        a[i] = x;
        n = i + 1;
    }
}

// Schoolbook multiplication that skips the units above the kept range. The product is built up in
// this object's own array, zeroed first, so this must be neither x nor y.
void flex_unit::fast_mul(const flex_unit& x, const flex_unit& y, unsigned keep)
{
    const unsigned limit = (keep + 31) / 32;
    reserve(limit);
    for (unsigned i = 0; i < limit; i++)
        a[i] = 0;
    const unsigned xn = x.n < limit ? x.n : limit;
    for (unsigned i = 0; i < xn; i++)
    {
        const uint64_t m = x.a[i];
        if (m == 0)
            continue;
        const unsigned yn = y.n < limit - i ? y.n : limit - i;
        uint64_t carry = 0;
        unsigned j = 0;
        for (; j < yn; j++)
        {
            // Fits 64 bits even at worst: (2^32 - 1)^2 plus two more values of 2^32 - 1 is exactly
            // 2^64 - 1.
            const uint64_t t = m * y.a[j] + a[i + j] + carry;
            a[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        for (unsigned k = i + j; carry != 0 && k < limit; k++)
        {
            const uint64_t t = static_cast<uint64_t>(a[k]) + carry;
            a[k] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    // Cuts the last unit to the leftover bits: keep = 36 gives two units and a mask of 0xF on the
    // second. A multiple of 32 is left out because its mask would be 0 and wipe the unit.
    if (limit > 0 && keep % 32 != 0)
        a[limit - 1] &= (1u << (keep % 32)) - 1;
    n = limit;
    while (n > 0 && a[n - 1] == 0)
        n--;
}

// --- vlong_value --------------------------------------------------------------------------------

void vlong_value::init(uint32_t x)
{
    clear();
    set(0, x);
}

void vlong_value::copy(const vlong_value& x)
{
    // Emptying first keeps reserve from copying old units that are about to be overwritten.
    clear();
    reserve(x.n);
    if (x.n > 0)
        memcpy(a, x.a, x.n * sizeof(uint32_t));
    n = x.n;
}

unsigned vlong_value::bits() const
{
    if (n == 0)
        return 0;
    // The top unit is not zero, which __builtin_clz requires. Units 0 and 1 (the value 2^32) give
    // 32 + (32 - 31) = 33 bits.
    return 32 * (n - 1) + (32 - static_cast<unsigned>(__builtin_clz(a[n - 1])));
}

int vlong_value::cf(const vlong_value& x) const
{
    // Unit counts alone can decide because neither number carries zero units at the top.
    if (n != x.n)
        return n > x.n ? 1 : -1;
    for (unsigned i = n; i-- > 0;)
        if (a[i] != x.a[i])
            return a[i] > x.a[i] ? 1 : -1;
    return 0;
}

void vlong_value::shl()
{
    shl(1);
}

void vlong_value::shr()
{
    shr(1);
}

void vlong_value::shl(unsigned x)
{
    if (n == 0 || x == 0)
        return;
    const unsigned words = x / 32, shift = x % 32;
    const unsigned nn = n + words + 1;
    reserve(nn);
    // Runs from the top down, since each unit is built from old units at the same or a lower
    // index.
    for (unsigned i = nn; i-- > 0;)
    {
        const int src = static_cast<int>(i) - static_cast<int>(words);
        uint32_t hi = (src >= 0 && static_cast<unsigned>(src) < n) ? a[src] : 0;
        uint32_t lo = (src >= 1 && static_cast<unsigned>(src) - 1 < n) ? a[src - 1] : 0;
        // Shifting a 32-bit unit by 32 is undefined in C++, so a shift by whole units takes the
        // unit unchanged.
        a[i] = shift == 0 ? hi : ((hi << shift) | (lo >> (32 - shift)));
    }
    n = nn;
    while (n > 0 && a[n - 1] == 0)
        n--;
}

void vlong_value::shr(unsigned x)
{
    const unsigned words = x / 32, shift = x % 32;
    if (words >= n)
    {
        n = 0;
        return;
    }
    const unsigned nn = n - words;
    // Runs upward, because each unit needs old units at the same or a higher index.
    for (unsigned i = 0; i < nn; i++)
    {
        const uint32_t lo = a[i + words];
        const uint32_t hi = i + words + 1 < n ? a[i + words + 1] : 0;
        a[i] = shift == 0 ? lo : ((lo >> shift) | (hi << (32 - shift)));
    }
    n = nn;
    while (n > 0 && a[n - 1] == 0)
        n--;
}

void vlong_value::add(const vlong_value& x)
{
    // One unit more than the longer operand leaves room for the final carry; the trim at the end
    // drops it if unused.
    const unsigned max = (n > x.n ? n : x.n) + 1;
    reserve(max);
    for (unsigned i = n; i < max; i++)
        a[i] = 0;
    uint64_t carry = 0;
    for (unsigned i = 0; i < max; i++)
    {
        // Both operands are read before the unit is written and n changes only after the loop, so
        // adding a value to itself works; the monty constructor doubles R this way.
        const uint64_t t = static_cast<uint64_t>(a[i]) + x.get(i) + carry;
        a[i] = static_cast<uint32_t>(t);
        carry = t >> 32;
    }
    n = max;
    while (n > 0 && a[n - 1] == 0)
        n--;
}

// Subtracts unit by unit with a borrow. With x larger than this the last borrow would be lost, so
// callers compare with cf first.
void vlong_value::subtract(const vlong_value& x)
{
    uint32_t borrow = 0;
    for (unsigned i = 0; i < n; i++)
    {
        const uint64_t sub = static_cast<uint64_t>(x.get(i)) + borrow;
        const uint32_t old = a[i];
        a[i] = static_cast<uint32_t>(old - sub);
        borrow = sub > old ? 1 : 0;
    }
    while (n > 0 && a[n - 1] == 0)
        n--;
}

void vlong_value::mul(const vlong_value& x, const vlong_value& y)
{
    // A product never has more bits than its factors have together, so nothing is cut off here.
    fast_mul(x, y, x.bits() + y.bits());
}

// The quotient is built in this object while x and y are still needed, so this and rem must be
// separate objects from both operands.
bool vlong_value::divide(const vlong_value& x, const vlong_value& y, vlong_value& rem)
{
    if (y.is_zero())
        return false;
    // Binary long division: align the divisor under the remainder, then subtract it shifted
    // back step by step.
    rem.copy(x);
    clear();
    vlong_value s;
    s.copy(y);
    unsigned pos = 0;
    if (rem.cf(s) > 0)
    {
        pos = rem.bits() - s.bits();
        s.shl(pos);
    }
    // Tests against the unshifted y, so it ends once the remainder is below the divisor. For 100 /
    // 7, s starts at 7 << 4 = 112 and drops to 56, 28 and 14; subtracting these sets bits 3, 2 and
    // 1, giving quotient 14 and remainder 2.
    while (rem.cf(y) >= 0)
    {
        while (rem.cf(s) < 0)
        {
            s.shr(1);
            pos--;
        }
        rem.subtract(s);
        setbit(pos);
    }
    return true;
}

uint32_t vlong_value::mod_small(uint32_t d) const
{
    uint64_t r = 0;
    // Long division from the top unit down. r stays below d, so r << 32 with the next unit fits 64
    // bits.
    for (unsigned i = n; i-- > 0;)
        r = ((r << 32) | a[i]) % d;
    return static_cast<uint32_t>(r);
}

// --- vlong --------------------------------------------------------------------------------------

vlong::vlong(uint32_t x) : value(new vlong_value), negative(0)
{
    value->init(x);
}

vlong::vlong(const vlong& x) : value(x.value), negative(x.negative)
{
    // Copies share one magnitude; share counts the owners beyond the first, so 0 means a sole
    // owner.
    value->share++;
}

vlong& vlong::operator=(const vlong& x)
{
    // Counted up before the old value is released, so that assigning an object to itself cannot
    // delete the value it still needs.
    x.value->share++;
    if (value->share > 0)
        value->share--;
    else
        delete value;
    value = x.value;
    negative = x.negative;
    return *this;
}

vlong::~vlong()
{
    if (value->share > 0)
        value->share--;
    else
        delete value;
}

// Must run before a change to the magnitude, or other vlong objects sharing it would change too.
// The old value keeps its other owners, with one fewer counted.
void vlong::docopy()
{
    if (value->share > 0)
    {
        value->share--;
        vlong_value* nv = new vlong_value;
        nv->copy(*value);
        value = nv;
    }
}

void vlong::load(const uint32_t* a, unsigned n)
{
    docopy();
    value->clear();
    for (unsigned i = 0; i < n; i++)
        value->set(i, a[i]);
    negative = 0;
}

void vlong::store(uint32_t* a, unsigned n) const
{
    for (unsigned i = 0; i < n; i++)
        a[i] = value->get(i);
}

void vlong::load_bytes(const uint8_t* p, unsigned n)
{
    docopy();
    value->clear();
    // Rounds up to whole units; the bytes missing from the top unit stay zero. Five bytes 01 02 03
    // 04 05 become the units 0x02030405 and 0x01.
    const unsigned words = (n + 3) / 4;
    for (unsigned w = 0; w < words; w++)
    {
        uint32_t unit = 0;
        for (unsigned b = 0; b < 4; b++)
        {
            const unsigned i = 4 * w + b; // byte position from the least significant end
            if (i < n)
                unit |= static_cast<uint32_t>(p[n - 1 - i]) << (8 * b);
        }
        value->set(w, unit);
    }
    negative = 0;
}

bool vlong::store_bytes(uint8_t* p, unsigned n) const
{
    if (bytes() > n)
        return false;
    for (unsigned i = 0; i < n; i++)
        p[n - 1 - i] = static_cast<uint8_t>(value->get(i / 4) >> (8 * (i % 4)));
    return true;
}

void vlong::setbit(unsigned i)
{
    docopy();
    value->setbit(i);
}

void vlong::clearbit(unsigned i)
{
    docopy();
    value->clearbit(i);
    // Clearing the last set bit of a negative number leaves zero, which must not keep its sign.
    normalise();
}

int vlong::cf(const vlong& x) const
{
    const bool neg = is_negative(), xneg = x.is_negative();
    if (neg != xneg)
        return neg ? -1 : 1;
    const int c = value->cf(*x.value);
    return neg ? -c : c;
}

vlong& vlong::operator+=(const vlong& x)
{
    if (negative == x.negative)
    {
        docopy();
        value->add(*x.value);
    }
    else if (value->cf(*x.value) >= 0)
    {
        docopy();
        value->subtract(*x.value);
    }
    else
    {
        // The signs differ and x has the larger magnitude, so the operands swap and the second
        // call takes the subtracting branch. 3 + (-5) becomes -5 + 3, which is -2.
        vlong tmp = *this;
        *this = x;
        *this += tmp;
    }
    normalise();
    return *this;
}

vlong& vlong::operator-=(const vlong& x)
{
    if (negative == x.negative)
    {
        if (value->cf(*x.value) >= 0)
        {
            docopy();
            value->subtract(*x.value);
        }
        else
        {
            // Subtracts the other way round, then flips the sign: 3 - 5 is computed as 5 - 3 = 2
            // and turned into -2. The magnitudes differ here, so the flip never meets a zero.
            vlong tmp = *this;
            *this = x;
            *this -= tmp;
            negative = 1 - negative;
        }
    }
    else
    {
        docopy();
        value->add(*x.value);
    }
    normalise();
    return *this;
}

vlong& vlong::operator>>=(unsigned n)
{
    docopy();
    // Shifts the magnitude only, so negative numbers round toward zero: -3 >> 1 is -1.
    value->shr(n);
    normalise();
    return *this;
}

vlong operator+(const vlong& x, const vlong& y)
{
    vlong result = x;
    result += y;
    return result;
}

vlong operator-(const vlong& x, const vlong& y)
{
    vlong result = x;
    result -= y;
    return result;
}

vlong operator*(const vlong& x, const vlong& y)
{
    vlong result;
    // A default-constructed result owns its value alone, so it is written without docopy.
    result.value->mul(*x.value, *y.value);
    result.negative = x.negative ^ y.negative;
    result.normalise();
    return result;
}

bool vlong::divide(const vlong& x, const vlong& y, vlong& q, vlong& r)
{
    // Works in locals so that q or r may be the same object as x or y while the division still
    // reads them.
    vlong quotient, remainder;
    if (!quotient.value->divide(*x.value, *y.value, *remainder.value))
    {
        q = vlong(0);
        r = x;
        return false;
    }
    quotient.negative = x.negative ^ y.negative;
    // Gives -7 / 2 the quotient -3 and the remainder -1. Callers that need a residue in 0..m-1 add
    // m themselves, as modexp does.
    remainder.negative = x.negative;
    quotient.normalise();
    remainder.normalise();
    q = quotient;
    r = remainder;
    return true;
}

vlong operator/(const vlong& x, const vlong& y)
{
    vlong q, r;
    vlong::divide(x, y, q, r);
    return q;
}

vlong operator%(const vlong& x, const vlong& y)
{
    vlong q, r;
    vlong::divide(x, y, q, r);
    return r;
}

vlong operator<<(const vlong& x, unsigned n)
{
    vlong result = x;
    result.docopy();
    result.value->shl(n);
    return result;
}

vlong vlong::fast_mul(const vlong& x, const vlong& y, unsigned keep)
{
    vlong result;
    result.value->fast_mul(*x.value, *y.value, keep);
    return result;
}

vlong vlong::abs() const
{
    vlong result = *this;
    result.negative = 0;
    return result;
}

// --- Montgomery multiplication ------------------------------------------------------------------

monty::monty(const vlong& M) : m(M), N(0), R(1)
{
    // R becomes the first power of two not below m, with N its exponent. For an odd m above 1 this
    // gives m < R < 2m, which the later steps rely on.
    while (R < M)
    {
        R += R;
        N++;
    }
    // R - m is R mod m, so R1 is the inverse of R; n1 is -1/m mod R. For m = 13: R = 16, N = 4, R1
    // = 9 and n1 = 11.
    R1 = modinv(R - m, m);
    n1 = R - modinv(m, R);
}

// x := x * y / R mod m.
void monty::mul(vlong& x, const vlong& y)
{
    // y is not read after this line, so mul(t, t) may square in place.
    T = vlong::fast_mul(x, y, 2 * N);
    k = vlong::fast_mul(T, n1, N);
    x = vlong::fast_mul(k, m, 2 * N);
    x += T;
    x >>= N;
    // Both factors are below m, so the sum after the shift is below 2m and one subtraction is
    // enough.
    if (x >= m)
        x -= m;
}

vlong monty::monty_exp(const vlong& x, const vlong& e)
{
    // R mod m is the number 1 in Montgomery form. The loop takes the bits of e from the lowest up,
    // with t holding the matching repeated square.
    vlong result = R - m;
    vlong t = x;
    const unsigned bits = e.bits();
    for (unsigned i = 0; i < bits; i++)
    {
        if (e.bit(i))
            mul(result, t);
        if (i + 1 < bits)
            mul(t, t);
    }
    return result;
}

vlong monty::exp(const vlong& x, const vlong& e)
{
    // Multiplying by R puts x into Montgomery form; multiplying the result by R1 takes it out
    // again.
    return (monty_exp((x * R) % m, e) * R1) % m;
}

// --- Free functions -----------------------------------------------------------------------------

vlong modexp(const vlong& x, const vlong& e, const vlong& m)
{
    // Also keeps a modulus of 1 away from monty, where R - m would be 0 and have no inverse.
    if (m <= vlong(1) || e.is_negative())
        return vlong(0);
    vlong base = x % m;
    if (base.is_negative())
        base += m;
    if (e.is_zero())
        return vlong(1);
    if (m.bit(0))
    {
        monty context(m);
        return context.exp(base, e);
    }
    // Montgomery form needs an odd modulus; an even one takes plain square-and-multiply.
    vlong result(1);
    const unsigned bits = e.bits();
    for (unsigned i = bits; i-- > 0;)
    {
        // Takes the bits from the top down: for 3^5 mod 10 (bits 101) the result goes 1, 3, 9,
        // then 81 mod 10 = 1 and 1 * 3 = 3.
        result = (result * result) % m;
        if (e.bit(i))
            result = (result * base) % m;
    }
    return result;
}

vlong modinv(const vlong& a, const vlong& m)
{
    // Extended Euclid on b and c. Throughout, i * a is congruent to b and j * a to c modulo m, so
    // when b reaches 1, i is the inverse.
    vlong j(1), i(0), b = m, c = a, x, y;
    while (!c.is_zero())
    {
        x = b / c;
        y = b - x * c;
        b = c;
        c = y;
        // y has handed over the remainder and now only holds the old j. For a = 3, m = 13, i goes
        // 0, 1, -4, and adding 13 gives 9.
        y = j;
        j = i - j * x;
        i = y;
    }
    if (i.is_negative())
        i += m;
    return i;
}

vlong gcd(const vlong& X, const vlong& Y)
{
    // Magnitudes keep the remainders non-negative. When one argument is zero the result is the
    // other's magnitude, and gcd(0, 0) is 0.
    vlong x = X.abs(), y = Y.abs();
    for (;;)
    {
        if (y.is_zero())
            return x;
        x = x % y;
        if (x.is_zero())
            return y;
        y = y % x;
    }
}
