// Fuzzes the service console as a peer's characters reach it: the input goes, in pieces of any
// size, into the real console layer of the TCP console or of the serial console, whose line
// editing (backspace, the line limit, the history recalled with ESC [ A, the tunnel's "quit")
// hands each finished line to the boot monitor's interpreter with the firmware's commands added
// ("xum -d ..." and its groups, "playlist", "DD", "arp"), in a kernel thread of a controller with
// a card and a flash. What the console sends must come from its own buffers: every piece of
// output is read whole.
//
// Input: settings (bit 0 the TCP console, else the serial console), the piece size, then the
// characters.
#include "fuzz_common.h"
#include "fuzz_controller.h"

#include "ConsoleState.h"
#include "Managers.h"
#include "MonitorAppLayer.h"
#include "ProtocolStack.h"
#include "mon_services.h"

#include <cstring>
#include <new>

namespace
{

// The link below the console: reads every byte it is given (a pointer or a length past its
// buffer shows under AddressSanitizer) and keeps a little of it.
class ReadingWire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        FUZZ_CHECK(dwLength <= 64 * 1024);
        // FUZZ_TRACE=1 in the environment shows the console's output, to follow an input.
        static const bool s_bTrace = getenv("FUZZ_TRACE") != nullptr;
        if (s_bTrace)
            fwrite(pData, 1, dwLength, stderr);
        for (unsigned long i = 0; i < dwLength; ++i)
            m_bySum = static_cast<uint8_t>(m_bySum + pData[i]);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    uint8_t m_bySum = 0;
};

class Stack : public CProtocolStack
{
  public:
    explicit Stack(bool bTcp)
    {
        WireLayers({&m_AppLayer, &m_Wire});
        m_AppLayer.m_bTcp = bTcp ? 1 : 0;
    }
    int Poll() override { return 0; }
    CMonitorAppLayer m_AppLayer;
    ReadingWire m_Wire;
};

fuzzctl::Fixture MakeFixture()
{
    fuzzctl::Fixture fixture;
    fixture.cardFiles = {{"MSG1.FYM", fuzzctl::kMessage}, {"NOTES.TXT", "notes\r\n"}};
    fixture.flashFiles = {{"MSG3.FYM", fuzzctl::kMessage}};
    return fixture;
}

// What the console keeps between lines and commands leave behind, back as at start.
void ResetConsoleState()
{
    pStack = nullptr;
    bPromptSent = 0;
    nPendingDataCount = 0;
    bProcessingCommand = 0;
    g_bTcpRedirectEnable = 0;
    g_DiagDB.m_bDDTunnel = 0;
    mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr);
    if (g_pbyTempRedirBuf != nullptr)
        EndFileRedirect();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static fuzzctl::Controller* s_pController = new fuzzctl::Controller(MakeFixture());
    FuzzInput input(pData, size);
    const bool bTcp = (input.Take<uint8_t>() & 1) != 0;
    const size_t nPiece = input.Take<uint8_t>() % 64 + 1;

    // The TCP console's layer is kept by the console's output paths while it lives: one object,
    // made anew in the same place for every input.
    alignas(Stack) static unsigned char s_Storage[sizeof(Stack)];
    Stack* stack = new (s_Storage) Stack(bTcp);
    const bool bFinished = s_pController->Run(
        [&]
        {
            for (size_t offset = 0; offset < input.Size(); offset += nPiece)
            {
                const size_t nLeft = input.Size() - offset;
                stack->m_AppLayer.ProcessData(const_cast<uint8_t*>(input.Data() + offset),
                                              static_cast<unsigned long>(nLeft < nPiece ? nLeft : nPiece));
            }
            ResetConsoleState();
        });
    if (!bFinished)
        ResetConsoleState();
    stack->~Stack();
    if (bFinished)
        s_pController->Restore();
    return 0;
}
