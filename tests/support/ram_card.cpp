// The in-memory ready card of the unit tests.
#include "ram_card.h"

#include "Managers.h"
#include "board.h"
#include "card_images.h"
#include "file_tools.h"
#include "process_tools.h"
#include "tx_host.h"

#include <gtest/gtest.h>

namespace testsupport
{

// The callers' functions hold references to locals and their results are read as soon as this
// returns, so fn must have finished by then.
void RamCard::OnCpu(const std::function<void()>& fn) const
{
    if (m_bHoldCpu)
        txhost::with_cpu(fn);
    else
        fn();
}

FX_MEDIA* RamCard::Media()
{
    return &g_FileSystem_SD.m_Media;
}

// The card is built as a file with host tools, read into memory and then opened there by FileX.
// kib counts blocks of 1024 bytes: 4096 makes a card of 4 MB.
void RamCard::Mount(const std::string& dir, int kib,
                    const std::vector<std::pair<std::string, std::string>>& files,
                    const std::function<void(std::vector<uint8_t>&)>& edit, const std::string& mkfs_options)
{
    m_dir = dir;
    const std::string path = m_dir + "/made.img";
    std::string out;
    ASSERT_EQ(Shell("mkfs.fat " + mkfs_options + " -C " + Quote(path) + " " + std::to_string(kib), &out), 0)
        << out;
    for (const auto& [name, data] : files)
    {
        // One scratch file serves each entry in turn; -o lets a later entry of the same name
        // replace the earlier one without a question.
        const std::string local = m_dir + "/put";
        WriteFile(local, data);
        ASSERT_EQ(Shell("mcopy -o -i " + Quote(path) + " " + Quote(local) + " ::" + Quote(name), &out), 0)
            << out;
    }
    const std::string bytes = ReadFile(path);
    image.assign(bytes.begin(), bytes.end());
    // The edit comes before the media is opened, so FileX already sees the changed bytes.
    if (edit)
        edit(image);
    // The board's SD logic reports a card present (its own copy of an image); the media is
    // served from memory.
    board::Settings board;
    board.serial.ptys = false;
    board.state_dir = m_dir;
    board.card_image = m_dir + "/present.img";
    board.card_mb = 1;
    board::start(board);
    m_bBoard = true;
    // Any value but FX_SUCCESS: the check below then passes only if fx_media_open ran and
    // succeeded.
    UINT opened = 99;
    OnCpu(
        [&]
        {
            fx_system_initialize();
            // FileX keeps using m_memory as its sector cache and the driver is given the image's
            // address, so both must outlive the open media.
            opened = fx_media_open(Media(), "SD CARD", RamDiskDriver, &image, m_memory.data(),
                                   static_cast<ULONG>(m_memory.size()));
        });
    ASSERT_EQ(opened, FX_SUCCESS);
    // Set only after the open is checked, so Unmount never closes a media that failed to open, yet
    // still stops the board.
    m_bMounted = true;
    g_SystemManager.m_bCardMounted = 1;
}

void RamCard::Unmount()
{
    // The media closes while the board still runs. Each flag is cleared after its step, so a
    // second call does nothing.
    if (m_bMounted)
        OnCpu([] { fx_media_close(Media()); });
    m_bMounted = false;
    if (m_bBoard)
        board::stop();
    m_bBoard = false;
}

std::string RamCard::Save()
{
    // FileX may still hold written sectors in its cache; without the flush the saved image could
    // lack them.
    OnCpu([] { fx_media_flush(Media()); });
    const std::string path = m_dir + "/saved.img";
    WriteFile(path, image);
    return path;
}

std::string RamCard::File(const char* szName)
{
    // Stays the answer whenever the open fails, whatever the status.
    std::string data = "<missing>";
    OnCpu(
        [&]
        {
            static FX_FILE file;
            if (fx_file_open(Media(), &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
                return;
            data.clear();
            char buffer[4096];
            for (;;)
            {
                ULONG got = 0;
                // A file of 5000 bytes comes as 4096, then 904, then a read at the end that stops
                // the loop.
                const UINT status = fx_file_read(&file, buffer, sizeof buffer, &got);
                data.append(buffer, got);
                if (status != FX_SUCCESS || got == 0)
                    break;
            }
            fx_file_close(&file);
        });
    return data;
}

} // namespace testsupport
