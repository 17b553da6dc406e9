// Fuzz target: the markup parser over a message file.
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parserfuzz::RunMarkup(data, size);
    return 0;
}
