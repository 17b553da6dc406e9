// The flash file system's files as they were at one moment, for the fuzz targets that lay the
// controller back after every input: the files an input added are removed, the ones it changed
// or removed come back with their flags. Header-only, so the test build's replay of the corpora
// needs no other source.
#pragma once

#include "mon_services.h"
#include "monitor.h"
#include "monitor_tfs.h"
#include "tx_host.h"

#include <map>
#include <string>

namespace fuzzflash
{

class Snapshot
{
  public:
    // The files now.
    void Take()
    {
        m_files = Files();
        m_flags.clear();
        for (const auto& entry : m_files)
            m_flags[entry.first] = monhost::Tfs::flag_letters(tfshdr_flags(mon_tfsstat(entry.first.c_str())));
    }

    // The files as taken (with the CPU held, as the flash is the firmware's too).
    void Restore() const
    {
        const std::map<std::string, std::string> now = Files();
        if (now == m_files)
            return;
        txhost::with_cpu(
            [&]
            {
                for (const auto& entry : now)
                    if (m_files.count(entry.first) == 0)
                        mon_tfsunlink(entry.first.c_str());
                for (const auto& [name, data] : m_files)
                {
                    const auto found = now.find(name);
                    if (found != now.end() && found->second == data)
                        continue;
                    if (found != now.end())
                        mon_tfsunlink(name.c_str());
                    mon_tfsadd(name.c_str(), nullptr, m_flags.at(name).c_str(),
                               reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size()));
                }
            });
    }

  private:
    static std::map<std::string, std::string> Files()
    {
        std::map<std::string, std::string> files;
        monitor_tfs_visit(
            [&files](const std::string& name, const uint8_t* data, size_t length)
            {
                files[name] = std::string(reinterpret_cast<const char*>(data), length);
                return false;
            });
        return files;
    }

    std::map<std::string, std::string> m_files;
    std::map<std::string, std::string> m_flags;
};

} // namespace fuzzflash
