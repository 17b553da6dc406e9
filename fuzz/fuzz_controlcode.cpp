// Fuzz target: the control-code parser over a ".OMS" file.
#include "parser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    parserfuzz::RunControlCode(data, size);
    return 0;
}
