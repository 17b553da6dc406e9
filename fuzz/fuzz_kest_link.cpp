// Fuzzes the Kest data link: any byte stream, fed in pieces of any size with resets between
// some of them, never crashes or reads past a buffer; every frame the link sends is whole (sync
// bytes, header checksum, payload and its checksum), and every request it hands up carries at
// least its checksum byte. The application answers with replies of many lengths; a fourth
// stack has the real application layer on top, on a port that requires login, in a kernel
// thread of a controller with a card and a flash (a reset the input commands boots it anew).
// Every input meets new stacks (no frame, tag or login left from the input before) and, on the
// fourth, the controller as the fixture has it.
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

using kestwire::CheckedWire;

class AnsweringApplication : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return ~0ul; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        FUZZ_CHECK(dwLength >= 1 && dwLength <= KEST_MAX_LONG_PAYLOAD + 1);
        // A reply whose length depends on the request, up to well past what one frame holds.
        const unsigned long dwReply = (static_cast<unsigned long>(pData[0]) * 331u) % 70000u;
        m_Reply.assign(dwReply, pData[dwLength - 1]);
        m_pLowerLayer->SendData(m_Reply.data(), m_Reply.size());
        return 0;
    }
    std::vector<unsigned char> m_Reply;
};

class FuzzStack : public CProtocolStack
{
  public:
    explicit FuzzStack(uint8_t byMultiplier)
    {
        WireLayers({&m_Application, &m_Link, &m_Wire});
        m_Link.Configure(1, true, false, byMultiplier);
        m_Wire.m_byMultiplier = m_Link.m_byMultiplier;
    }
    int Poll() override { return 0; }
    AnsweringApplication m_Application;
    CKestDataLinkLayer m_Link;
    CheckedWire m_Wire;
};

// The real application layer; the password "abc" can be guessed by a fuzzer from the plain
// log-in form.
class ApplicationStack : public CProtocolStack
{
  public:
    ApplicationStack()
    {
        WireLayers({&m_Application, &m_Link, &m_Wire});
        m_Link.Configure(1, true, true, 1);
    }
    int Poll() override { return 0; }
    CKestApplicationLayer m_Application;
    CKestDataLinkLayer m_Link;
    CheckedWire m_Wire;
};

fuzzctl::Fixture MakeFixture()
{
    fuzzctl::Fixture fixture;
    fixture.cardFiles = {{"MSG1.FYM", fuzzctl::kMessage}};
    fixture.flashFiles = {{"MSG3.FYM", fuzzctl::kMessage}};
    return fixture;
}

// The input's bytes in pieces, with the link's input ended after every so many pieces.
void Feed(CKestDataLinkLayer& link, const FuzzInput& input, uint32_t piece, uint8_t byResetEvery)
{
    uint32_t nPieces = 0;
    for (size_t offset = 0; offset < input.Size(); offset += piece)
    {
        const size_t left = input.Size() - offset;
        link.ProcessData(const_cast<uint8_t*>(input.Data() + offset),
                         static_cast<unsigned long>(left < piece ? left : piece));
        if (byResetEvery != 0 && ++nPieces % byResetEvery == 0)
            link.ResetReceive();
    }
}

void RunAnswering(uint8_t byStack, const FuzzInput& input, uint32_t piece, uint8_t byResetEvery)
{
    static const uint8_t kMultipliers[3] = {1, 4, 255};
    // Made anew for every input in the same memory (the link's buffers are large).
    alignas(FuzzStack) static unsigned char s_Storage[sizeof(FuzzStack)];
    FuzzStack* stack = new (s_Storage) FuzzStack(kMultipliers[byStack]);
    Feed(stack->m_Link, input, piece, byResetEvery);
    stack->~FuzzStack();
}

void RunApplication(const FuzzInput& input, uint32_t piece, uint8_t byResetEvery)
{
    static fuzzctl::Controller* s_pController = new fuzzctl::Controller(MakeFixture());
    g_Enet.m_bAuthentication = 1;
    strcpy(g_Enet.m_szPassword, "abc");
    alignas(ApplicationStack) static unsigned char s_Storage[sizeof(ApplicationStack)];
    ApplicationStack* stack = nullptr;
    const bool bFinished = s_pController->Run(
        [&]
        {
            // Made and ended in the job's thread: the layer's timer is a kernel object.
            stack = new (s_Storage) ApplicationStack;
            Feed(stack->m_Link, input, piece, byResetEvery);
            stack->m_Link.ResetReceive();
            stack->~ApplicationStack();
        });
    if (!bFinished)
    {
        // The controller restarted and was booted anew: the stack's kernel objects went with
        // the old kernel.
        stack->m_Application.m_AuthenticationTimer.tx_timer_id = 0;
        stack->~ApplicationStack();
        return;
    }
    s_pController->Restore();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FuzzInput input(pData, size);
    const uint8_t byStack = input.Take<uint8_t>() % 4;
    const uint32_t piece = input.Take<uint8_t>() % 64 + 1;
    const uint8_t byResetEvery = input.Take<uint8_t>();
    if (byStack == 3)
        RunApplication(input, piece, byResetEvery);
    else
        RunAnswering(byStack, input, piece, byResetEvery);
    return 0;
}
