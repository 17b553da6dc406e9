// The monitor's environment variables, kept in a file of the state folder ("monitor.env", one
// NAME=VALUE per line), rewritten whole on every change.
#pragma once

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
    // Reads the file; a missing file gives an empty environment. Malformed lines are reported
    // and skipped.
    void load(const std::string& path, const std::function<void(const std::string&)>& report);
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

    std::string m_path;
    std::map<std::string, std::unique_ptr<std::string>> m_vars;
    // Values replaced lately: callers may still hold them.
    std::vector<std::unique_ptr<std::string>> m_retired;
};

// Writes a file beside its target and renames it over the target, so that a reader (or the next
// start after a kill or a power cut) sees the old or the new content, never a mix nor an empty
// file: the data reach the disk before the rename, and the folder is synced after it. True once
// the new content lasts.
bool write_file_atomic(const std::string& path, const void* data, size_t size);
bool write_file_atomic(const std::string& path, const std::string& content);
bool read_file(const std::string& path, std::string& content);

} // namespace monhost
