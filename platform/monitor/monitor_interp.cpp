// The command interpreter: line splitting and dispatch.
#include "monitor_interp.h"

#include "monitor_console.h"

#include <algorithm>
#include <cstring>

namespace monhost
{

// Turns a typed line into words and runs the command that the first word names. Running a line
// splits it, looks the name up in the registered tables and then in the built-in one, and calls
// the handler with a C style argument vector. Tables are held by pointer and end at a row with a
// null name, so they must outlive their registration.
std::vector<std::string> split_line(const char* line)
{
    std::vector<std::string> words;
    if (line == nullptr)
        return words;
    const char* p = line;
    for (;;)
    {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        if (*p == '\0')
            break;
        std::string word;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
        {
            // Quotes join the word around them: a"b c"d becomes the one word ab cd, and "" alone
            // gives an empty word. An unclosed quote runs to the end of the line.
            if (*p == '"')
            {
                p++;
                while (*p != '\0' && *p != '"')
                    word += *p++;
                if (*p == '"')
                    p++;
                continue;
            }
            word += *p++;
        }
        words.push_back(std::move(word));
    }
    return words;
}

int Interpreter::add_table(const monCommand* table)
{
    if (table == nullptr)
        return -1;
    // Registering the same table twice succeeds but keeps its first place in the search order.
    if (std::find(m_tables.begin(), m_tables.end(), table) == m_tables.end())
        m_tables.push_back(table);
    return 0;
}

const monCommand* Interpreter::find(const std::string& name) const
{
    for (const monCommand* table : m_tables)
        for (const monCommand* c = table; c->name != nullptr; ++c)
            if (name == c->name)
                return c;
    for (const monCommand* c = builtin_commands(); c->name != nullptr; ++c)
        if (name == c->name)
            return c;
    return nullptr;
}

std::vector<const monCommand*> Interpreter::all() const
{
    // A name that several tables hold is listed once, as the command that runs (find's).
    std::vector<const monCommand*> out;
    auto take = [&](const monCommand* c)
    {
        // Comparing addresses, not names, drops rows hidden by an earlier one of the same name.
        if (find(c->name) == c)
            out.push_back(c);
    };
    for (const monCommand* table : m_tables)
        for (const monCommand* c = table; c->name != nullptr; ++c)
            take(c);
    for (const monCommand* c = builtin_commands(); c->name != nullptr; ++c)
        take(c);
    return out;
}

int Interpreter::run(const char* line)
{
    const std::vector<std::string> words = split_line(line);
    if (words.empty())
        return 0;
    const monCommand* cmd = find(words[0]);
    if (cmd == nullptr || cmd->func == nullptr)
    {
        console().printf("Command not found: %s\n", words[0].c_str());
        return -1;
    }
    // The handler gets writable copies, as a C command line would.
    std::vector<std::vector<char>> storage;
    storage.reserve(words.size());
    for (const std::string& w : words)
    {
        storage.emplace_back(w.begin(), w.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    // Pointers are taken once storage is complete; they last until the handler returns, so it must
    // copy what it keeps.
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return cmd->func(static_cast<int>(words.size()), argv.data());
}

} // namespace monhost
