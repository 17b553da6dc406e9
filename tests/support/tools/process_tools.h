// Shell commands and the Python reference scripts beside the tests, for tests that compare the
// controller's code with independent implementations and outside tools.
#pragma once

#include <string>
#include <vector>

namespace testsupport
{

// The text quoted for the shell.
std::string Quote(const std::string& text);

// Runs a shell command; returns its exit status (-1 when it did not run or did not exit) and,
// when asked, its output: standard output with standard error joined to it, or standard output
// alone.
int Shell(const std::string& command, std::string* output = nullptr, bool join_stderr = true);

std::vector<std::string> Lines(const std::string& text);
// Whitespace-separated fields of a line.
std::vector<std::string> Fields(const std::string& line);

// The system's Python (python3 with Pillow): SIGNFW_PYTHON, else /usr/bin/python3.
std::string PythonPath();
// A path under tests/ of the source tree (SIGNFW_SOURCE_DIR, else this tree).
std::string TestsPath(const std::string& relative);

// Starts `python3 tests/<script> <args...>` as a child process: its standard input is the write
// end given back through to_child (when not null; else it keeps the test's), its standard output
// the read end given back through from_child. The child's process id, or -1 when it could not
// start.
int SpawnPython(const std::string& script, const std::vector<std::string>& args, int* to_child, int* from_child);

// Output lines of `python3 tests/<script> <args...>` (standard error joined when asked); fails
// the test, and gives nothing, when the script cannot run or exits non-zero.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args,
                                   bool join_stderr = false);

} // namespace testsupport
