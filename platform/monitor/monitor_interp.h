// The monitor's command interpreter: splits a line into words and runs the command from the
// tables registered with mon_addcommand or from the monitor's own commands.
#pragma once

#include "monitor_abi.h"

#include <string>
#include <vector>

namespace monhost
{

class Interpreter
{
  public:
    int add_table(const monCommand* table);
    void clear() { m_tables.clear(); }
    // Runs the line; the command's result, 0 for an empty line, -1 for an unknown command.
    int run(const char* line);
    // The command of that name: registered tables first, then the monitor's own.
    const monCommand* find(const std::string& name) const;
    // Every command name once, with the command that runs under it; registered ones first.
    std::vector<const monCommand*> all() const;

  private:
    std::vector<const monCommand*> m_tables;
};

// Words of a line: separated by blanks and tabs; double quotes group words with blanks.
std::vector<std::string> split_line(const char* line);

// The monitor's own commands (ended by a row with a null name).
const monCommand* builtin_commands();

} // namespace monhost
