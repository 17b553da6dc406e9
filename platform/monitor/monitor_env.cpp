// The monitor's environment variables.
#include "monitor_env.h"

#include "write_beside.h"

#include <cerrno>

namespace monhost
{

namespace
{
// Keeps named text values in memory and writes them all back to one file after a change. Loading
// fills the map and fixes the path and file calls that later saves use; setting a value alters the
// map first and then saves. Readers get plain pointers into the stored strings, so a replaced
// string is parked in a bounded list, oldest freed first, instead of being freed at once.
constexpr size_t kRetiredKept = 256;
}

// Accepts bytes 0x21 to 0x7E except '=', because a name must survive the trip through a NAME=VALUE
// line.
bool Environment::valid_name(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '=' || static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 0x7F)
            return false;
    return true;
}

bool Environment::load(hostdisk::DiskFiles& files, const std::string& path,
                       const std::function<void(const std::string&)>& report)
{
    m_files = &files;
    m_path = path;
    // Frees the stored strings, so pointers that get returned before this load end here.
    m_vars.clear();
    std::string text;
    if (!hostdisk::read_file(files, path, text))
        return errno != ENOENT;
    size_t pos = 0;
    int line_no = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const size_t eq = line.find('=');
        // The first '=' splits the line: "A=b=c" gives A the value "b=c".
        const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        if (eq == std::string::npos || !valid_name(name.c_str()))
        {
            report("environment: line " + std::to_string(line_no) + " of " + path + " ignored");
            continue;
        }
        m_vars[name] = std::make_unique<std::string>(line.substr(eq + 1));
    }
    return true;
}

const char* Environment::get(const char* name) const
{
    if (name == nullptr)
        return nullptr;
    auto it = m_vars.find(name);
    return it == m_vars.end() ? nullptr : it->second->c_str();
}

bool Environment::set(const char* name, const char* value)
{
    if (!valid_name(name))
        return false;
    auto it = m_vars.find(name);
    if (it != m_vars.end())
    {
        if (value != nullptr && *it->second == value)
            return true;
        // Moves the pointer, not the text, so a caller's pointer from get still finds the old
        // value. The 257th retired value drops the oldest, whichever variable it belonged to.
        m_retired.push_back(std::move(it->second));
        if (m_retired.size() > kRetiredKept)
            m_retired.erase(m_retired.begin());
        m_vars.erase(it);
    }
    if (value != nullptr && value[0] != '\0')
    {
        // One line per variable: line ends inside a value are not kept.
        std::string v(value);
        for (char& c : v)
            if (c == '\n' || c == '\r')
                c = ' ';
        m_vars[name] = std::make_unique<std::string>(std::move(v));
    }
    return save();
}

std::vector<std::pair<std::string, std::string>> Environment::all() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : m_vars)
        out.emplace_back(k, *v);
    return out;
}

bool Environment::save() const
{
    // Without a path the variables live in memory alone, and that counts as success.
    if (m_path.empty())
        return true;
    std::string text;
    for (const auto& [k, v] : m_vars)
        text += k + "=" + *v + "\n";
    return hostdisk::write_beside_lasting(*m_files, m_path, text);
}

} // namespace monhost
