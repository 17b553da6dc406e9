// Reference runner: a child process running a Python script, its standard output read back.
#include "py_reference.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace reference
{

namespace
{

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty argument becomes
// '' and so keeps its place in the script's argument list.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string ScriptDirectory()
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    // A variable set to an empty text counts as unset; otherwise the script path would start at
    // the file system's root.
    if (pSource != nullptr && *pSource != '\0')
        return std::string(pSource) + "/tests/unit/core";
    std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/'));
}

} // namespace

std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3");
    command += " " + Quote(ScriptDirectory() + "/" + script);
    for (const std::string& arg : args)
        command += " " + Quote(arg);

    std::vector<std::string> lines;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    // Reads to end of file before pclose, since a child still writing to a full pipe could not
    // finish.
    while ((n = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    // popen succeeds once the shell starts, so a missing interpreter shows up only here, as exit
    // status 127. Output already read is dropped, so callers don't compare against half a result.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << "reference script failed: " << command;
        return {};
    }
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    while (stream >> field)
        fields.push_back(field);
    return fields;
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Fields splits on whitespace and can't return an empty field, hence the visible mark.
    if (hex == "-")
        return bytes; // an empty value
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const uint8_t* pData, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; i++)
    {
        // High half first, in lower case: 0x0A gives "0a".
        hex += kDigits[pData[i] >> 4];
        hex += kDigits[pData[i] & 15];
    }
    return hex;
}

} // namespace reference
