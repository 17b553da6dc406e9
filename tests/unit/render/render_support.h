// Helpers of the renderer's tests: the Python references beside them, images that own their
// pixels, scratch folders and hex.
#pragma once

#include "file_tools.h"
#include "owned_image.h"
#include "process_tools.h"

#include <string>
#include <vector>

namespace rendertest
{

// Output lines of `python3 tests/unit/render/<script> <args...>`; fails the test (and returns
// nothing) when the script cannot run or exits non-zero.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/render/" + script, args);
}

using testsupport::Fields;
using testsupport::FromHex;
using testsupport::OwnedImage;
using testsupport::TempDir;
using testsupport::ToHex;

} // namespace rendertest
