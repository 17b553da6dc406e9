// Runs a reference script beside these tests with the system's Python and hands back its
// output lines, so that tests compare with independent implementations.
#pragma once

#include "file_tools.h"
#include "process_tools.h"

#include <string>
#include <vector>

namespace reference
{

// Output lines of `python3 tests/unit/core/<script> <args...>`; fails the test (and returns
// nothing) when the script cannot run or exits non-zero.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/core/" + script, args);
}

using testsupport::Fields;
using testsupport::FromHex;
using testsupport::ToHex;

} // namespace reference
