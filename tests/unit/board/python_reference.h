// Runs a Python reference script that lies beside the test sources with the system's Python
// (python3 with Pillow), and hands back its output lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace pyref
{

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Output lines of `python3 <folder>/<script> <args...>`, where folder is the tests' folder
// ("board", "display_driver") under tests/unit. Fails the test when the script fails.
inline std::vector<std::string> Run(const std::string& folder, const std::string& script,
                                    const std::vector<std::string>& args)
{
    const char* source = std::getenv("SIGNFW_SOURCE_DIR");
    std::string dir;
    if (source != nullptr && *source != '\0')
        dir = std::string(source) + "/tests/unit/" + folder;
    else
    {
        std::string here = __FILE__; // tests/unit/board/python_reference.h
        dir = here.substr(0, here.find_last_of('/')) + "/../" + folder;
    }
    const char* python = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote(python != nullptr && *python != '\0' ? python : "/usr/bin/python3");
    command += " " + Quote(dir + "/" + script);
    for (const auto& a : args)
        command += " " + Quote(a);
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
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

inline std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string f;
    while (stream >> f)
        fields.push_back(f);
    return fields;
}

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace pyref
