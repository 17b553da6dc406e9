// Shared set-up for the module-link tests: the display driver's fixture (virtual time, the boot
// monitor's console captured, the board's models) with flash files written from the tests'
// own generator and read back through the loaders.
#pragma once

#include "../display_driver/driver_fixture.h"

#include "file_tools.h"
#include "process_tools.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

class LinkTest : public DriverTest
{
  public:
    // Another thread of the controller above the loaders' priority (a host's requests on a TCP
    // port), started by StartMeddler: it looks at every tick whether its moment has come (when),
    // then acts once.
    struct Meddler
    {
        std::function<bool()> when;
        std::function<void()> act;
    };
    Meddler meddler;

    void StartMeddler()
    {
        txhost::with_cpu(
            [this]
            {
                tx_thread_create(&m_MeddlerThread, "server thread", MeddlerEntry,
                                 reinterpret_cast<ULONG_PTR>(&meddler), nullptr, 0, 7, 7, TX_NO_TIME_SLICE,
                                 TX_AUTO_START);
            });
    }

    // Runs the generator; its output lines.
    std::vector<std::string> Generate(const std::vector<std::string>& args)
    {
        return testsupport::RunPython("unit/modulelink/link_files.py", args);
    }

    // Stores a file of the scratch folder in flash under the name.
    void StoreFile(const std::string& path, const char* name)
    {
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        StoreText(data, name);
    }

    static void StoreText(const std::string& data, const char* name)
    {
        ASSERT_EQ(mon_tfsadd(name, nullptr, "", reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size())),
                  0)
            << name;
    }

    // The 256 gamma entries python3-intelhex reads from the file (the generator's "gamma-read").
    std::vector<uint32_t> IntelhexGamma(const std::string& path)
    {
        std::vector<uint32_t> entries;
        std::istringstream in(Generate({"gamma-read", path}).at(0));
        for (uint32_t v; in >> v;)
            entries.push_back(v);
        return entries;
    }

    // The numbers after the first field of a generator line that starts with the key.
    static std::vector<uint32_t> Numbers(const std::vector<std::string>& lines, const std::string& key)
    {
        for (const std::string& line : lines)
        {
            std::istringstream in(line);
            std::string first;
            in >> first;
            if (first != key)
                continue;
            std::vector<uint32_t> out;
            uint64_t v;
            while (in >> v)
                out.push_back(static_cast<uint32_t>(v));
            return out;
        }
        return {};
    }

    // A driver whose link logic is there, at the given link rate.
    void LinkAt(uint8_t rate)
    {
        driver->m_byLinkFrameRate = rate;
        driver->SetSarnik4SpeedRegisters();
    }

  private:
    static void MeddlerEntry(ULONG_PTR input)
    {
        Meddler& m = *reinterpret_cast<Meddler*>(input);
        for (;;)
        {
            if (m.when && m.when())
            {
                m.when = nullptr;
                m.act();
            }
            tx_thread_sleep(1);
        }
    }

    TX_THREAD m_MeddlerThread{};
};
