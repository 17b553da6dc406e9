// Fuzzes the Kest application layer's commands, extended and legacy, as a host's frames bring
// them: each request of the input is framed (short, or long in units of the multiplier) and
// goes through a real data link into the real application layer, in a kernel thread of a
// controller with an SD card and a flash behind it, so names, uploads, retrievals, renames,
// deletions and the playlist and schedule commands really reach the file systems. Every frame
// the link sends must be whole and every reply the layer hands the link must fit one frame.
//
// Input: one byte of settings, then requests, each a little-endian 16-bit length and that many
// bytes (the length 0xFFFF instead ends the connection: the link and the layer drop what is
// open). Settings: bit 0 the port requires login (password "abc"), bit 1 no card is mounted,
// bit 2 files go to the flash (CONFIG.XML's flash mode), bits 4-5 the long-frame multiplier
// (1, 4, 16 or 255).
#include "fuzz_common.h"
#include "fuzz_controller.h"
#include "kest_wire.h"

#include "KestApplicationLayer.h"
#include "KestDataLinkLayer.h"
#include "Managers.h"
#include "ProtocolStack.h"

#include <cstring>
#include <new>
#include <vector>

namespace
{

constexpr uint8_t kAddress = 1;
constexpr uint16_t kConnectionEnd = 0xFFFF;
constexpr uint8_t kMultipliers[4] = {1, 4, 16, 255};

// The data link with a check on what the application layer asks it to send: a reply longer than
// one frame holds would be cut.
class CheckedLink : public CKestDataLinkLayer
{
  public:
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        FUZZ_CHECK(dwLength <= 255ul * m_byMultiplier);
        return CKestDataLinkLayer::SendData(pData, dwLength);
    }
};

class Stack : public CProtocolStack
{
  public:
    Stack(bool bLogin, uint8_t byMultiplier)
    {
        WireLayers({&m_Application, &m_Link, &m_Wire});
        m_Link.Configure(kAddress, true, bLogin, byMultiplier);
        m_Wire.m_byMultiplier = m_Link.m_byMultiplier;
    }
    int Poll() override { return 0; }
    CKestApplicationLayer m_Application;
    CheckedLink m_Link;
    kestwire::CheckedWire m_Wire;
};

fuzzctl::Fixture MakeFixture()
{
    fuzzctl::Fixture fixture;
    fixture.cardFolders = {"FOLDER"};
    fixture.cardFiles = {
        {"MSG1.FYM", fuzzctl::kMessage},
        {"FOLDER\\MSG2.FYM", fuzzctl::kMessage},
        {"PLAYLIST.XML", "<?xml version=\"1.0\"?><playlist><entry name=\"MSG1.FYM\"/></playlist>"},
        {"NOTES.TXT", "notes"},
    };
    fixture.flashFiles = {
        {"MSG3.FYM", fuzzctl::kMessage},
        {"LEGACY.OMS", "\x1b"
                       "AHELLO"},
        {"LOGO.OGR", std::string(64, '\x0f')},
        {"WEEK.OSC", std::string(32, '\x01')},
    };
    return fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static fuzzctl::Controller* s_pController = new fuzzctl::Controller(MakeFixture());
    FuzzInput input(pData, size);
    const uint8_t bySettings = input.Take<uint8_t>();
    const bool bLogin = (bySettings & 1) != 0;
    const bool bNoCard = (bySettings & 2) != 0;
    const bool bFlashMode = (bySettings & 4) != 0;
    const uint8_t byMultiplier = kMultipliers[(bySettings >> 4) & 3];

    g_Enet.m_bAuthentication = bLogin ? 1 : 0;
    strcpy(g_Enet.m_szPassword, bLogin ? "abc" : "");
    CKestApplicationLayer::m_bUseFlashFileSystem = bFlashMode ? 1 : 0;
    g_SystemManager.m_bCardMounted = bNoCard ? 0 : 1;

    // The stack is made anew for every input, in the same memory (its buffers are large: new
    // pages for every input would cost more than the input's work).
    alignas(Stack) static unsigned char s_Storage[sizeof(Stack)];
    Stack* stack = new (s_Storage) Stack(bLogin, byMultiplier);
    const bool bFinished = s_pController->Run(
        [&]
        {
            uint8_t byTag = 0;
            while (input.Size() >= 2)
            {
                const uint16_t wLength = input.Take<uint16_t>();
                if (wLength == kConnectionEnd)
                {
                    stack->m_Link.ResetReceive();
                    continue;
                }
                const size_t nLength = wLength < input.Size() ? wLength : input.Size();
                byTag = static_cast<uint8_t>((byTag + 1) & 0x0F);
                std::vector<uint8_t> frame =
                    kestwire::DataFrame(kAddress, byTag, input.Data(), nLength, byMultiplier);
                input = FuzzInput(input.Data() + nLength, input.Size() - nLength);
                stack->m_Link.ProcessData(frame.data(), frame.size());
            }
            // The connection ends with the input: what it left open is given back.
            stack->m_Link.ResetReceive();
            // The layer's timer goes with it, in this thread.
            stack->~Stack();
        });
    if (!bFinished)
    {
        // The controller restarted and was booted anew: the stack's kernel objects went with
        // the old kernel.
        stack->m_Application.m_AuthenticationTimer.tx_timer_id = 0;
        stack->~Stack();
        return 0;
    }
    g_SystemManager.m_bCardMounted = 1;
    s_pController->Restore();
    return 0;
}
