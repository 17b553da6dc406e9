// Files, scratch folders, test content and hex for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

std::string ReadFile(const std::string& path);
// Writes the whole file anew; a file that cannot be written fails the test.
void WriteFile(const std::string& path, const std::string& data);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// The folder the tests' scratch files go in: $TMPDIR where it is set, else /tmp.
std::string ScratchRoot();
// A new folder in ScratchRoot() named after the prefix ("" when none could be made); RemoveTree
// removes it again with everything in it.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& path);

// A fresh temporary folder, removed with the object.
struct TempDir
{
    explicit TempDir(const std::string& prefix = "signfw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// Deterministic test content; `start` picks one of two families of sequences that tests already
// write to their images.
std::string Pattern(size_t size, uint32_t seed, uint32_t start = 1);
// Equality of two byte strings, reported by sizes and first difference.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// Lower-case hex of bytes, and bytes of hex ("-" stands for no bytes).
std::string ToHex(const uint8_t* data, size_t length);
std::string ToHex(const std::string& bytes);
std::vector<uint8_t> FromHex(const std::string& hex);
std::string FromHexString(const std::string& hex);

} // namespace testsupport
