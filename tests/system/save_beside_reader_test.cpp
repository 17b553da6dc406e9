// A SYSTEM.XML save that finds the file open in a reader waits for it: a reader holds a card file
// open for bounded work only (a Kest retrieval's block, a piece the console's cat prints), so the
// rewrite tries again for a while rather than giving up at once. A reader opens SYSTEM.XML and
// closes it a few ticks after a Kest host's dimming (80 0E) began its save: the dimming is answered
// 0 and the card holds the new level, read with mtools. A rewrite that gave up at the first open
// reader answered 2 and kept the old file. An upload to the card of a file a reader holds waits
// the same way at its last block, upload after upload of the same name: the name the upload wrote
// under is no longer its writer's once the upload is over.
#include "actor.h"
#include "card_firmware_test.h"
#include "kest_app_stack.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "card_files.h"

#include <string>

using namespace testsupport;
using system_test::Actor;

namespace
{

class SaveBesideReader : public CardFirmwareTest
{
};

// The reader: opens its file (SYSTEM.XML), says so, and closes it the given ticks later.
FX_FILE s_ReaderFile;
volatile UINT s_nReaderOpened = 99;
ULONG s_dwReaderHold = 0;
const char* s_szReaderFile = "SYSTEM.XML";

void ReadAWhile()
{
    s_nReaderOpened = 99;
    const UINT nOpened =
        fx_file_open(&g_FileSystem_SD.m_Media, &s_ReaderFile, s_szReaderFile, FX_OPEN_FOR_READ);
    s_nReaderOpened = nOpened;
    if (nOpened != FX_SUCCESS)
        return;
    tx_thread_sleep(s_dwReaderHold);
    fx_file_close(&s_ReaderFile);
}

// The host: sets the manual dimming level; the reply's status (-1 without one).
kesttest::Stack s_Host;
uint8_t s_byLevel = 0;
int s_nAnswer = -1;

void SetDimming()
{
    unsigned char request[] = {0x80, 14, 0, s_byLevel, 0};
    s_Host.link.replies.clear();
    s_Host.app.ProcessData(request, sizeof request);
    s_nAnswer = s_Host.link.replies.empty() || s_Host.link.replies.back().size() < 3
                    ? -1
                    : s_Host.link.replies.back()[2];
}

} // namespace

TEST_F(SaveBesideReader, ADimmingSavedWhileAReaderClosesSystemXmlIsKept)
{
    const std::string image = dir_ + "/card.img";
    BootCardInSlot(image, 64);
    s_Host.app.m_bAuthenticated = 1;
    static Actor reader;
    static Actor host;
    const ULONG holds[] = {2, 25, 80}; // ticks the reader keeps the file open after the save began
    for (int i = 0; i < 3; i++)
    {
        reader.steps[i] = ReadAWhile;
        host.steps[i] = SetDimming;
    }
    reader.Start("SYSTEM.XML reader");
    host.Start("dimming host");
    for (int i = 0; i < 3; i++)
    {
        s_dwReaderHold = holds[i] + 1; // the host's step starts a tick after the open
        s_byLevel = static_cast<uint8_t>(40 + i);
        reader.started = i + 1;
        ASSERT_TRUE(AdvanceUntil([] { return s_nReaderOpened != 99; }, 100));
        ASSERT_EQ(s_nReaderOpened, static_cast<UINT>(FX_SUCCESS));
        ASSERT_EQ(reader.finished, i) << "the reader closed the file before the save began";
        ASSERT_TRUE(host.Step(500)) << "held " << holds[i];
        EXPECT_EQ(s_nAnswer, 0) << "the save gave up on a reader that closed the file " << holds[i]
                                << " ticks after it began";
        ASSERT_TRUE(AdvanceUntil([i] { return reader.finished == i + 1; }, 200));
        const std::string card = Mtype(image, "/SYSTEM.XML");
        EXPECT_NE(card.find("<DIM mod=\"0\" val=\"" + std::to_string(40 + i) + "\"/>"), std::string::npos)
            << "held " << holds[i] << ": " << card;
    }
}

TEST_F(SaveBesideReader, AnUploadCommittedWhileAReaderClosesTheOldFileIsKept)
{
    const std::string image = dir_ + "/card.img";
    BootCardInSlot(image, 64);
    s_Host.app.m_bAuthenticated = 1;
    static const std::string kName = "NOTES.TXT";
    static std::string s_data;
    static uint8_t s_byCommitted = 0xFF;
    s_szReaderFile = kName.c_str();
    ASSERT_TRUE(InThread(
        []
        {
            ASSERT_EQ(card_rewrite_file(kName.c_str(), reinterpret_cast<const uint8_t*>("old notes"), 9),
                      static_cast<UINT>(FX_SUCCESS));
        }));
    static Actor reader;
    static Actor host;
    const ULONG holds[] = {2, 25, 80}; // ticks the reader keeps the file open after the commit began
    for (int i = 0; i < 3; i++)
    {
        reader.steps[i] = ReadAWhile;
        host.steps[i] = [] { s_byCommitted = s_Host.Answer(kesttest::UploadBlockRequest(1, s_data)); };
    }
    reader.Start("NOTES.TXT reader");
    host.Start("uploading host");
    for (int i = 0; i < 3; i++)
    {
        s_data = "the notes, version " + std::to_string(i + 1);
        uint8_t byOpened = 0xFF;
        ASSERT_TRUE(InThread(
            [&] {
                byOpened = s_Host.Answer(
                    kesttest::UploadOpenRequest(kName, static_cast<uint32_t>(s_data.size()), 246));
            }));
        ASSERT_EQ(byOpened, 0) << "upload " << i + 1;
        s_dwReaderHold = holds[i] + 1; // the host's step starts a tick after the open
        reader.started = i + 1;
        ASSERT_TRUE(AdvanceUntil([] { return s_nReaderOpened != 99; }, 100));
        ASSERT_EQ(s_nReaderOpened, static_cast<UINT>(FX_SUCCESS));
        ASSERT_EQ(reader.finished, i) << "the reader closed the file before the commit began";
        ASSERT_TRUE(host.Step(500)) << "held " << holds[i];
        EXPECT_EQ(static_cast<int>(s_byCommitted), 0) << "upload " << i + 1 << " gave up on a reader that closed the file "
                                    << holds[i] << " ticks after its last block came";
        ASSERT_TRUE(AdvanceUntil([i] { return reader.finished == i + 1; }, 200));
        EXPECT_EQ(Mtype(image, "/" + kName), s_data) << "held " << holds[i];
    }
}
