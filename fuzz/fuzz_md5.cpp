// Fuzzes MD5: feeding the input in pieces of any size gives the one-shot digest.
#include "fuzz_common.h"
#include "md5.h"

// One input byte sets the piece size; the remaining bytes are hashed whole and piecewise, and both
// digests must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FuzzInput input(pData, size);
    // Adding 1 keeps the loop advancing, and sizes up to 97 can straddle MD5's 64-byte blocks:
    // byte 200 gives 7.
    const uint32_t piece = input.Take<uint8_t>() % 97 + 1;
    uint8_t expected[16];
    CalculateMD5(input.Data(), static_cast<uint32_t>(input.Size()), expected);

    MD5_CTX context;
    MD5Init(&context);
    for (size_t offset = 0; offset < input.Size(); offset += piece)
    {
        const size_t left = input.Size() - offset;
        MD5Update(&context, input.Data() + offset, static_cast<uint32_t>(left < piece ? left : piece));
    }
    uint8_t digest[16];
    MD5Final(digest, &context);
    FUZZ_CHECK(memcmp(digest, expected, 16) == 0);
    return 0;
}
