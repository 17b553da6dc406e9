// Shell commands through popen, and the reference runner built on them.
#include "process_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport
{

// Inside single quotes the shell expands nothing, but a single quote cannot appear there, so each
// one closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'. An empty
// text gives '', which still counts as an argument.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command goes to the shell as it stands, so callers pass variable parts through Quote. The
// redirection is appended at the end, so in a pipeline it joins only the last command's standard
// error.
int Shell(const std::string& command, std::string* output, bool join_stderr)
{
    FILE* pipe = ::popen((join_stderr ? command + " 2>&1" : command).c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[65536];
    size_t n;
    // Reading to end of file before pclose matters: a command still writing would otherwise meet a
    // closed pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// A final newline adds no empty line, but blank lines between others are kept: "a\n\nb\n" gives
// "a", "" and "b".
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
    return std::string(SIGNFW_SOURCE_ROOT) + "/tests/" + relative;
}

// On success the caller owns the returned descriptors and must reap the process. A failed exec
// still returns a pid; it shows only as exit status 127.
int SpawnPython(const std::string& script, const std::vector<std::string>& args, int* to_child, int* from_child)
{
    // Close-on-exec keeps the pipe ends out of the new program; dup2 clears the flag on
    // descriptors 0 and 1. Without it the child would hold the write end of its own input and
    // never see that input end.
    int in[2] = {-1, -1}, out[2];
    if (to_child != nullptr && ::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(out, O_CLOEXEC) != 0)
    {
        if (to_child != nullptr)
        {
            ::close(in[0]);
            ::close(in[1]);
        }
        return -1;
    }
    const std::string path = TestsPath(script);
    const std::string python = PythonPath();
    // Built before the fork, so the child has nothing to allocate. The pointers borrow from
    // python, path and args, which outlive the exec.
    std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(path.c_str())};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (to_child != nullptr)
            ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(python.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent drops the child's ends; while it held out[1], reading from_child would never
    // reach end of file.
    if (to_child != nullptr)
        ::close(in[0]);
    ::close(out[1]);
    if (pid < 0)
    {
        if (to_child != nullptr)
            ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    if (to_child != nullptr)
        *to_child = in[1];
    *from_child = out[0];
    return pid;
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
