// Runs a reference script beside these tests with the system's Python and hands back its
// output lines, so that tests compare with independent implementations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace reference
{

// Output lines of `python3 tests/unit/core/<script> <args...>`; fails the test (and returns
// nothing) when the script cannot run or exits non-zero.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args);

// Whitespace-separated fields of a line.
std::vector<std::string> Fields(const std::string& line);

std::vector<uint8_t> FromHex(const std::string& hex);
std::string ToHex(const uint8_t* pData, size_t length);

} // namespace reference
