// Shell commands through popen, and the reference runner built on them.
#include "process_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace testsupport
{

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int Shell(const std::string& command, std::string* output, bool join_stderr)
{
    FILE* pipe = ::popen((join_stderr ? command + " 2>&1" : command).c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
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

std::string PythonPath()
{
    const char* python = std::getenv("SIGNFW_PYTHON");
    return (python != nullptr && *python != '\0') ? python : "/usr/bin/python3";
}

std::string TestsPath(const std::string& relative)
{
    const char* source = std::getenv("SIGNFW_SOURCE_DIR");
    if (source != nullptr && *source != '\0')
        return std::string(source) + "/tests/" + relative;
    const std::string file = __FILE__; // tests/support/tools/process_tools.cpp
    return file.substr(0, file.rfind("/support/tools/")) + "/" + relative;
}

std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args,
                                   bool join_stderr)
{
    std::string command = Quote(PythonPath()) + " " + Quote(TestsPath(script));
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    std::string output;
    if (Shell(command, &output, join_stderr) != 0)
    {
        ADD_FAILURE() << "reference script failed: " << command << "\n" << output;
        return {};
    }
    return Lines(output);
}

} // namespace testsupport
