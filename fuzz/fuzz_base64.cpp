// Fuzzes the base64 pair: any text decodes within its bounds, and bytes survive a round trip.
#include <vector>

#include "base64.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    // Decode the input as text, from a buffer of exactly its size.
    std::vector<char> text(pData, pData + size);
    std::vector<uint8_t> decoded(3 * (size / 4) + 1);
    const uint32_t n = decode_base64(text.data(), decoded.data(), static_cast<uint32_t>(size));
    FUZZ_CHECK(n == 3 * (size / 4));
    FUZZ_CHECK(size == 0 || decoded[n] == 0);

    // Encode the input as bytes and decode it back.
    std::vector<char> encoded(4 * ((size + 2) / 3) + 1);
    const uint32_t m = encode_base64(pData, encoded.data(), static_cast<uint32_t>(size));
    FUZZ_CHECK(m == 4 * ((size + 2) / 3));
    FUZZ_CHECK(size == 0 || (encoded[m] == '\0' && strlen(encoded.data()) == m));
    std::vector<uint8_t> back(3 * (m / 4) + 1);
    const uint32_t k = decode_base64(encoded.data(), back.data(), m);
    FUZZ_CHECK(k >= size && k < size + 3);
    FUZZ_CHECK(size == 0 || memcmp(back.data(), pData, size) == 0);
    for (uint32_t i = static_cast<uint32_t>(size); i <= k && size > 0; i++)
        FUZZ_CHECK(back[i] == 0);
    return 0;
}
