// Environment variables and the small state files of the monitor.
#include "monitor_env.h"

#include "disk_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace monhost
{

namespace
{
constexpr size_t kRetiredKept = 256;
}

bool write_file_atomic(const std::string& path, const void* data, size_t size)
{
    hostdisk::DiskFiles& files = hostdisk::host_disk_files();
    const std::string tmp = path + ".new";
    const int fd = files.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return false;
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t n = files.pwrite(fd, bytes + done, size - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            files.close(fd);
            files.unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The data lasts before the rename, so that a power cut never leaves the name on an empty
    // file; the folder's sync makes the rename last. The descriptor is closed on every path.
    const bool synced = files.fdatasync(fd) == 0;
    const bool closed = files.close(fd) == 0;
    if (!synced || !closed || files.rename(tmp.c_str(), path.c_str()) != 0)
    {
        files.unlink(tmp.c_str());
        return false;
    }
    return hostdisk::sync_folder(files, path);
}

bool write_file_atomic(const std::string& path, const std::string& content)
{
    return write_file_atomic(path, content.data(), content.size());
}

bool read_file(const std::string& path, std::string& content)
{
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;)
    {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool Environment::valid_name(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '=' || static_cast<unsigned char>(*p) <= ' ' || static_cast<unsigned char>(*p) >= 0x7F)
            return false;
    return true;
}

void Environment::load(const std::string& path, const std::function<void(const std::string&)>& report)
{
    m_path = path;
    m_vars.clear();
    std::string text;
    if (!read_file(path, text))
        return;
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
        const std::string name = eq == std::string::npos ? line : line.substr(0, eq);
        if (eq == std::string::npos || !valid_name(name.c_str()))
        {
            report("environment: line " + std::to_string(line_no) + " of " + path + " ignored");
            continue;
        }
        m_vars[name] = std::make_unique<std::string>(line.substr(eq + 1));
    }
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
    if (m_path.empty())
        return true;
    std::string text;
    for (const auto& [k, v] : m_vars)
        text += k + "=" + *v + "\n";
    return write_file_atomic(m_path, text);
}

} // namespace monhost
