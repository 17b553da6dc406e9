// Fuzz target: the image decoder over the image section of a message.
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parserfuzz::RunImages(data, size);
    return 0;
}
