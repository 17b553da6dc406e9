// Helpers of the report files' system tests.
#include "reports_support.h"

#include "sdcard_support.h"

#include "FileSystem_Cache.h"
#include "Managers.h"
#include "mon_services.h"
#include "sd_logic.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

using namespace sdtest;

namespace reports_system
{

std::string Element::Get(const std::string& name) const
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return value;
    return "<none>";
}

std::vector<std::string> Element::Names() const
{
    std::vector<std::string> names;
    for (const auto& attribute : attributes)
        names.push_back(attribute.first);
    return names;
}

std::vector<std::string> RunReference(const std::vector<std::string>& args)
{
    const char* python = std::getenv("SIGNFW_PYTHON");
    const char* source = std::getenv("SIGNFW_SOURCE_DIR");
    std::string script = "tests/unit/reports/report_reference.py";
    if (source != nullptr && *source != '\0')
        script = std::string(source) + "/" + script;
    else
    {
        const std::string file = __FILE__;
        script = file.substr(0, file.find("/tests/system/")) + "/" + script;
    }
    std::string command =
        Quote(python != nullptr && *python != '\0' ? python : "/usr/bin/python3") + " " + Quote(script);
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    std::string output;
    const int status = Shell(command, &output);
    EXPECT_EQ(status, 0) << command << ":\n" << output;
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return status == 0 ? lines : std::vector<std::string>{};
}

std::vector<Element> Elements(const std::string& text)
{
    static int count = 0;
    const std::string path =
        "/tmp/reports-system-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    WriteFile(path, text);
    const std::vector<std::string> lines = RunReference({"elements", path});
    std::remove(path.c_str());
    std::vector<Element> elements;
    for (const std::string& line : lines)
    {
        Element e;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, e.tag, '\t');
        while (std::getline(fields, field, '\t'))
        {
            const size_t eq = field.find('=');
            e.attributes.emplace_back(field.substr(0, eq),
                                      eq == std::string::npos ? "" : field.substr(eq + 1));
        }
        elements.push_back(e);
    }
    return elements;
}

CardReference ReadCard(const std::string& image)
{
    CardReference card;
    const std::string offset = std::to_string(static_cast<uint64_t>(PartitionStart(image)) * 512);
    for (const std::string& line : RunReference({"card", image, offset}))
    {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, '\t'))
            fields.push_back(field);
        if (fields.size() == 4 && fields[0] == "FILE")
            card.files.push_back({fields[1], fields[2], fields[3]});
        else if (fields.size() == 2 && fields[0] == "FREE")
            card.free = fields[1];
        else if (fields.size() == 2 && fields[0] == "TOTAL")
            card.total = fields[1];
    }
    return card;
}

std::string FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

void ReportsSystemTest::SetUp()
{
    dir_ = TempDir();
}

void ReportsSystemTest::TearDown()
{
    RemoveTree(dir_);
    FirmwareTest::TearDown();
}

std::string ReportsSystemTest::MakeCard()
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 600000, 233, "-F 16 -s 16");
    return image;
}

long ReportsSystemTest::PutFile(const std::string& image, const std::string& path, const std::string& data,
                                const std::string& utc)
{
    const std::string local = dir_ + "/put";
    WriteFile(local, data);
    const std::vector<std::string> seconds = RunReference({"touch", local, utc});
    std::string out;
    EXPECT_EQ(
        Shell("TZ=UTC0 mcopy -m -o " + Mtools(image) + " " + Quote(local) + " " + Quote("::/" + path), &out),
        0)
        << out;
    return seconds.empty() ? -1 : std::atol(seconds[0].c_str());
}

void ReportsSystemTest::BootWithCard(const std::string& image)
{
    Boot();
    ASSERT_EQ(board::sd_logic_insert(image, 512), "");
    if (g_SystemManager.m_bCardMounted == 0)
    {
        UINT mounted = 99;
        ASSERT_TRUE(InThread([&] { mounted = g_FileSystem_SD.Init(); }));
        ASSERT_EQ(mounted, 0u) << ConsoleText();
        g_SystemManager.m_bCardMounted = 1; // as the boot thread sets it after the mount
    }
}

} // namespace reports_system
