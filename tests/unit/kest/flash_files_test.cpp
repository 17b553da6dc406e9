// Kest file commands on the boot monitor's flash over a recording lower layer: the retrieval's
// block geometry of normal and long blocks, an empty file, the copies that do not fit the
// staging memory, PLAYLIST.XML served from the copy taken at the open, the reports made at the
// open and refused when they cannot be made whole, the flash rename's packing and flag letters,
// and transfers that hold no shared buffer between their requests. Run in a kernel thread (the
// commands take the shared buffers).
#include "kest_app_stack.h"

#include "FynXMLParser.h"
#include "Managers.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using kesttest::Bytes;
using kesttest::Link;
using kesttest::Stack;

uint32_t Little(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

class KestFlashFiles : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        MonitorSettings settings;
        settings.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(m_monitor.Start(settings, "kest-flash-files"));
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        InitBuffers();
        txhost::start_scheduler();
        s.app.m_bAuthenticated = 1;
    }
    void TearDown() override
    {
        CFynXMLParser::s_dwReportRoom = m_dwReportRoom;
        txhost::reset_for_tests();
        m_monitor.Stop();
    }

    Bytes Command(const Bytes& payload)
    {
        Bytes buffer(payload);
        buffer.resize(256, 0);
        uint8_t sum = 0;
        for (uint8_t b : payload)
            sum = static_cast<uint8_t>(sum + b);
        buffer[payload.size()] = static_cast<uint8_t>(0 - sum);
        s.link.replies.clear();
        s.app.ProcessData(buffer.data(), payload.size() + 1);
        return s.link.replies.empty() ? Bytes{} : s.link.replies.back();
    }
    Bytes Open(const std::string& name, uint8_t mode)
    {
        Bytes request = {0x80, 2, mode};
        request.resize(113, 0);
        memcpy(request.data() + 3, name.data(), name.size());
        return Command(request);
    }
    Bytes Block(uint32_t number)
    {
        return Command({0x80, 6, 0, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                        static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)});
    }

    // The test body in one kernel thread, as the port's thread serves its stack: a retrieval
    // holds its buffers from one request to the next.
    void Serve(const std::function<void()>& body)
    {
        ASSERT_TRUE(testsupport::RunInThread(body, 100000, {"Comm Tasks"}));
    }

    // Whether another thread gets shared buffers 1 and 2 now (a holder keeps them from it).
    static bool BuffersFree()
    {
        return testsupport::RunInThread(
            []
            {
                GetBuffer1();
                GetBuffer2();
                PutBuffer2();
                PutBuffer1();
            },
            100, {"buffer probe"});
    }

    void BlockGeometry();
    void FlashRenames();
    void OversizedCopies();
    void PlaylistCopies();
    void Reports();

    testsupport::ScratchMonitor m_monitor;
    Stack s;
    const uint32_t m_dwReportRoom = CFynXMLParser::s_dwReportRoom;
};

TEST_F(KestFlashFiles, BlockGeometryFollowsTheModeAndTheMultiplier)
{
    Serve([this] { BlockGeometry(); });
}

void KestFlashFiles::BlockGeometry()
{
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(mon_tfsadd("DATA.BIN", nullptr, "", data.data(), 1000), 0);
    ASSERT_EQ(mon_tfsadd("EMPTY.BIN", nullptr, "", nullptr, 0), 0);

    struct Case
    {
        const char* szName;
        uint8_t byMultiplier;
        uint8_t byMode;
        uint32_t dwSize;
        uint32_t dwBlockSize;
        uint32_t dwCount;
        size_t nLastReply;
    };
    const Case cases[] = {
        {"_FLASH\\DATA.BIN", 1, 0, 1000, 246, 5, 254},
        {"_FLASH\\DATA.BIN", 4, 1, 1000, 1011, 1, 1008}, // one long block cut to the data
        {"_FLASH\\DATA.BIN", 4, 0, 1000, 246, 5, 254},   // normal blocks ignore the multiplier
        {"_FLASH\\DATA.BIN", 255, 1, 1000, 65016, 1, 1008},
        {"_FLASH\\EMPTY.BIN", 1, 0, 0, 246, 1, 254}, // an empty file is one block of no data
        {"_FLASH\\EMPTY.BIN", 2, 1, 0, 501, 1, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.szName) + " multiplier " + std::to_string(c.byMultiplier) + " mode " +
                     std::to_string(c.byMode));
        s.app.m_byMultiplier = c.byMultiplier;
        const Bytes opened = Open(c.szName, c.byMode);
        ASSERT_EQ(opened.size(), 152u);
        EXPECT_EQ(opened[124], 0);
        EXPECT_EQ(Little(opened, 120, 4), c.dwSize);
        EXPECT_EQ(Little(opened, 118, 2), c.dwBlockSize);
        EXPECT_EQ(Little(opened, 116, 2) | Little(opened, 129, 2) << 16, c.dwCount);
        Bytes got;
        for (uint32_t n = 1; n <= c.dwCount; ++n)
        {
            const Bytes block = Block(n);
            ASSERT_GE(block.size(), 8u);
            EXPECT_EQ(block[2], 0);
            EXPECT_EQ(block.size(), n == c.dwCount ? c.nLastReply : c.dwBlockSize + 8);
            got.insert(got.end(), block.begin() + 8, block.end());
        }
        got.resize(c.dwSize);
        EXPECT_EQ(got, Bytes(data.begin(), data.begin() + c.dwSize));
        EXPECT_EQ(Block(1)[2], 4); // closed by its last block
    }
}

TEST_F(KestFlashFiles, CopiesThatDoNotFitTheStagingMemoryAreRefused)
{
    Serve([this] { OversizedCopies(); });
}

void KestFlashFiles::OversizedCopies()
{
    const uint8_t bytes[16] = {1, 2, 3};
    // A packed file announces its unpacked size in its info word.
    struct Case
    {
        const char* szName;
        uintptr_t dwInfo;
        int nStatus;
    };
    const Case cases[] = {
        {"FITS.BIN", 16, 0},
        {"BIG.BIN", BUFFER2_SIZE + 1, 2},
        {"UNKNOWN.BIN", 0xFFFFFFFFu, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szName);
        ASSERT_EQ(mon_tfsadd(c.szName, reinterpret_cast<const char*>(c.dwInfo), "c", bytes, sizeof bytes), 0);
        const Bytes opened = Open(std::string("_FLASH\\") + c.szName, 0);
        ASSERT_EQ(opened.size(), 152u);
        EXPECT_EQ(opened[124], c.nStatus);
        EXPECT_EQ(Block(1)[2], c.nStatus == 0 ? 0 : 4);
    }
}

TEST_F(KestFlashFiles, APlaylistRetrievalServesTheFileAsItWasAtItsOpen)
{
    Serve([this] { PlaylistCopies(); });
}

void KestFlashFiles::PlaylistCopies()
{
    Bytes first(600), second(600);
    for (size_t i = 0; i < first.size(); ++i)
    {
        first[i] = static_cast<uint8_t>('A' + i % 26);
        second[i] = static_cast<uint8_t>('a' + i % 26);
    }
    // In place and packed (read out through the staging memory).
    for (const char* szLetters : {"", "c"})
    {
        SCOPED_TRACE(std::string("flags \"") + szLetters + "\"");
        const char* szInfo = reinterpret_cast<const char*>(uintptr_t{*szLetters != '\0' ? first.size() : 0});
        ASSERT_EQ(mon_tfsadd("PLAYLIST.XML", szInfo, szLetters, first.data(), static_cast<int>(first.size())),
                  0);
        const Bytes opened = Open("PLAYLIST.XML", 0);
        ASSERT_EQ(opened.size(), 152u);
        ASSERT_EQ(opened[124], 0);
        ASSERT_EQ(Little(opened, 120, 4), first.size());
        // The playlist is saved anew while the host reads: it goes on reading the file it opened.
        ASSERT_EQ(mon_tfsadd("PLAYLIST.XML", nullptr, "", second.data(), static_cast<int>(second.size())), 0);
        Bytes got;
        for (uint32_t n = 1; n <= 3; ++n)
        {
            const Bytes block = Block(n);
            ASSERT_GE(block.size(), 8u);
            EXPECT_EQ(block[2], 0);
            got.insert(got.end(), block.begin() + 8, block.end());
        }
        got.resize(first.size());
        EXPECT_EQ(got, first);
    }
    ASSERT_EQ(mon_tfsunlink("PLAYLIST.XML"), 0);
    EXPECT_EQ(Open("PLAYLIST.XML", 0)[124], 1);
}

// A report is made at the open, whatever copy the flash holds of it; one that does not fit its
// buffer (seen here with less room than any report needs) cannot be made whole and is refused
// (2): never cut, nor answered from the copy stored in the flash.
TEST_F(KestFlashFiles, AReportThatCannotBeMadeWholeIsRefusedNeverAnsweredFromTheStoredCopy)
{
    Serve([this] { Reports(); });
}

void KestFlashFiles::Reports()
{
    const std::string stored = "<STORED/>";
    const struct
    {
        const char* szName;
        std::string root;
    } reports[] = {
        {"DIRECTORY.XML", "<DIR "}, {"STATUS.XML", "<STATUS "}, {"DIAGNOSTICS.XML", "<DIAGNOSTICS>"}};
    for (const auto& r : reports)
        ASSERT_EQ(mon_tfsadd(r.szName, nullptr, "v", reinterpret_cast<const uint8_t*>(stored.data()),
                             static_cast<int>(stored.size())),
                  0);
    for (const uint32_t dwRoom : {24u, m_dwReportRoom})
    {
        CFynXMLParser::s_dwReportRoom = dwRoom;
        for (const auto& r : reports)
        {
            SCOPED_TRACE(std::string(r.szName) + " in " + std::to_string(dwRoom) + " bytes");
            const Bytes opened = Open(r.szName, 0);
            ASSERT_EQ(opened.size(), 152u);
            if (dwRoom != m_dwReportRoom)
            {
                EXPECT_EQ(opened[124], 2);
                EXPECT_EQ(Little(opened, 120, 4), 0u);
                EXPECT_EQ(Block(1)[2], 4); // nothing open
                continue;
            }
            ASSERT_EQ(opened[124], 0);
            const uint32_t dwSize = Little(opened, 120, 4);
            Bytes got;
            for (uint32_t n = 1; got.size() < dwSize; ++n)
            {
                const Bytes block = Block(n);
                ASSERT_GE(block.size(), 8u);
                ASSERT_EQ(block[2], 0);
                got.insert(got.end(), block.begin() + 8, block.end());
            }
            got.resize(dwSize);
            EXPECT_EQ(std::string(got.begin(), got.begin() + std::min(got.size(), r.root.size())), r.root);
        }
    }
}

// Every request of a transfer runs in the port's thread, and between two of them another thread
// gets the shared buffers at once: an upload gathered for the flash or written in place, and a
// retrieval of a flash file in place or unpacked through a copy, keep their data in memory of
// their own. The transfers' files are whole afterwards.
TEST_F(KestFlashFiles, ATransferHoldsNoSharedBufferBetweenItsRequests)
{
    Bytes data(700);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    auto uploadOpen = [&data](const std::string& name)
    { return kesttest::UploadOpenRequest(name, static_cast<uint32_t>(data.size()), 246); };
    auto uploadBlock = [&data](uint32_t number)
    {
        const size_t from = (number - 1) * 246;
        return kesttest::UploadBlockRequest(
            number, Bytes(data.begin() + from, data.begin() + std::min(data.size(), from + 246)));
    };
    auto retrieveOpen = [](const std::string& name)
    {
        Bytes request = {0x80, 2, 0};
        request.resize(113, 0);
        memcpy(request.data() + 3, name.data(), name.size());
        return request;
    };
    auto retrieveBlock = [](uint32_t number)
    { return Bytes{0x80, 6, 0, static_cast<uint8_t>(number), 0, 0, 0}; };
    ASSERT_TRUE(testsupport::RunInThread(
        [&data]
        {
            mon_tfsadd("PLAIN.BIN", nullptr, "", data.data(), static_cast<int>(data.size()));
            mon_tfsadd("PACKED.BIN", reinterpret_cast<const char*>(uintptr_t{700}), "c", data.data(),
                       static_cast<int>(data.size()));
        },
        100, {"set-up"}));

    struct Case
    {
        const char* what;
        std::vector<Bytes> requests;
        const char* szStored; // the flash file an upload makes
    };
    const Case cases[] = {
        {"an upload gathered for the flash",
         {uploadOpen("_FLASH\\UP.BIN"), uploadBlock(1), uploadBlock(2), uploadBlock(3)},
         "UP.BIN"},
        {"an upload written in place (no card)",
         {uploadOpen("UP.TXT"), uploadBlock(1), uploadBlock(2), uploadBlock(3)},
         "UP.TXT"},
        {"a retrieval in place",
         {retrieveOpen("_FLASH\\PLAIN.BIN"), retrieveBlock(1), retrieveBlock(2), retrieveBlock(3)},
         nullptr},
        {"a retrieval through a copy",
         {retrieveOpen("_FLASH\\PACKED.BIN"), retrieveBlock(1), retrieveBlock(2), retrieveBlock(3)},
         nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Bytes got;
        for (size_t i = 0; i < c.requests.size(); ++i)
        {
            Bytes reply;
            ASSERT_TRUE(
                testsupport::RunInThread([&] { reply = Command(c.requests[i]); }, 100000, {"Comm Tasks"}));
            ASSERT_GE(reply.size(), 8u) << "request " << i;
            // The status: of a retrieval's open at 124, of every other reply at 2.
            const size_t nStatus = c.szStored == nullptr && i == 0 ? 124 : 2;
            ASSERT_GT(reply.size(), nStatus);
            EXPECT_EQ(reply[nStatus], 0) << "request " << i;
            if (c.szStored == nullptr && i > 0)
                got.insert(got.end(), reply.begin() + 8, reply.end());
            EXPECT_TRUE(BuffersFree()) << "after request " << i;
        }
        if (c.szStored != nullptr)
        {
            tfshdr* pHeader = mon_tfsstat(c.szStored);
            ASSERT_NE(pHeader, nullptr);
            ASSERT_EQ(tfshdr_size(pHeader), static_cast<int32_t>(data.size()));
            EXPECT_EQ(Bytes(tfshdr_data(pHeader), tfshdr_data(pHeader) + data.size()), data);
        }
        else
        {
            got.resize(data.size());
            EXPECT_EQ(got, data);
        }
    }
}

TEST_F(KestFlashFiles, FlashRenameKeepsPackingAndMarksImagesAndScripts)
{
    Serve([this] { FlashRenames(); });
}

void KestFlashFiles::FlashRenames()
{
    const uint8_t bytes[24] = {9, 8, 7, 6, 5};
    ASSERT_EQ(
        mon_tfsadd("PACKED.BIN", reinterpret_cast<const char*>(uintptr_t{24}), "c", bytes, sizeof bytes), 0);
    ASSERT_EQ(mon_tfsadd("PLAIN.BIN", nullptr, "v", bytes, sizeof bytes), 0);
    struct Case
    {
        const char* szOld;
        const char* szNew;
        uint32_t dwFlags; // of the new file, among DATALEN, BRUN, EXEC, EXE, VOLATILE
        int32_t nInfo;
    };
    const Case cases[] = {
        {"PACKED.BIN", "APP.EXE", TFS_FLAG_DATALEN | TFS_FLAG_BRUN | TFS_FLAG_EXE, 24},
        {"PLAIN.BIN", "START.SCR", TFS_FLAG_BRUN | TFS_FLAG_EXEC, 0}, // other letters are not carried
    };
    const uint32_t dwMask =
        TFS_FLAG_DATALEN | TFS_FLAG_BRUN | TFS_FLAG_EXEC | TFS_FLAG_EXE | TFS_FLAG_VOLATILE;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.szNew);
        Bytes request = {0x80, 3, 0};
        request.resize(223, 0);
        const std::string sOld = std::string("_FLASH\\") + c.szOld;
        const std::string sNew = std::string("_FLASH\\") + c.szNew;
        memcpy(request.data() + 3, sOld.data(), sOld.size());
        memcpy(request.data() + 113, sNew.data(), sNew.size());
        const Bytes reply = Command(request);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[2], 0);
        EXPECT_EQ(mon_tfsstat(c.szOld), nullptr);
        tfshdr* pHeader = mon_tfsstat(c.szNew);
        ASSERT_NE(pHeader, nullptr);
        EXPECT_EQ(tfshdr_flags(pHeader) & dwMask, c.dwFlags);
        EXPECT_EQ(tfshdr_size(pHeader), 24);
        if (c.nInfo != 0)
        {
            EXPECT_EQ(tfshdr_info(pHeader), c.nInfo);
        }
        EXPECT_EQ(memcmp(tfshdr_data(pHeader), bytes, sizeof bytes), 0);
    }
}

} // namespace
