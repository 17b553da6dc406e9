// The monitor's environment variables, kept in a file of the state folder ("monitor.env", one
// NAME=VALUE per line), rewritten whole on every change.
#pragma once

#include "disk_files.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace monhost
{

class Environment
{
  public:
    // Reads the file, through the file calls given (also for its saves); a missing file gives an
    // empty environment, and false (a new board's). Malformed lines are reported and skipped.
    bool load(hostdisk::DiskFiles& files, const std::string& path,
              const std::function<void(const std::string&)>& report);
    // The value, or null. The text stays valid until the variable has changed many times more.
    const char* get(const char* name) const;
    // Sets (null or empty value: removes) and writes the file. False for a bad name or when the
    // file cannot be written (the value is set all the same).
    bool set(const char* name, const char* value);
    std::vector<std::pair<std::string, std::string>> all() const;
    bool empty() const { return m_vars.empty(); }

    static bool valid_name(const char* name);

  private:
    bool save() const;

    hostdisk::DiskFiles* m_files = &hostdisk::host_disk_files();
    std::string m_path;
    std::map<std::string, std::unique_ptr<std::string>> m_vars;
    // Values replaced lately: callers may still hold them.
    std::vector<std::unique_ptr<std::string>> m_retired;
};

} // namespace monhost
