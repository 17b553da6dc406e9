// Fuzzes the real-time-data (ERTD) stack as a peer's bytes reach it: the input goes through the
// real transport layer (frames and stream records) into the real command layer, in pieces of
// any size with the link's end now and then, in a kernel thread of a controller whose card and
// flash hold messages, so that sequence commands really look for their files and frame,
// real-time-data and blank commands reach the display, the playlist and the real-time-data
// buffer. Every reply must be a whole reply frame: SYN, the frame's first header character and
// seven '0', SOH, "900" and two digits, EOT, the checksum as two hexadecimal digits, ETB.
//
// Input: the sign's real-time-data address, the piece size (bits 0-5; bit 7: the checksums left
// as the input has them), after how many pieces the link ends (0: never), then the bytes. Each
// frame's checksum (the two characters after its EOT) is filled in, so that a changed frame still
// reaches the command layer.
#include "fuzz_common.h"
#include "fuzz_controller.h"

#include "ERTDCommandLayer.h"
#include "ERTDTransLayer.h"
#include "Managers.h"
#include "ProtocolStack.h"

#include <new>
#include <vector>

namespace
{

class CheckedWire : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        FUZZ_CHECK(dwLength == ERTD_REPLY_SIZE);
        FUZZ_CHECK(pData[0] == ERTD_SYN && pData[9] == ERTD_SOH && pData[15] == ERTD_EOT &&
                   pData[18] == ERTD_ETB);
        FUZZ_CHECK(pData[1] != '0');
        for (int i = 2; i < 9; ++i)
            FUZZ_CHECK(pData[i] == '0');
        FUZZ_CHECK(pData[10] == '9' && pData[11] == '0' && pData[12] == '0');
        FUZZ_CHECK(pData[13] >= '0' && pData[13] <= '9' && pData[14] >= '0' && pData[14] <= '9');
        uint8_t bySum = 0;
        for (int i = 1; i < 16; ++i)
            bySum = static_cast<uint8_t>(bySum + pData[i]);
        static const char kHex[] = "0123456789ABCDEF";
        FUZZ_CHECK(pData[16] == kHex[bySum >> 4] && pData[17] == kHex[bySum & 15]);
        return dwLength;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
};

class Stack : public CProtocolStack
{
  public:
    explicit Stack(uint8_t byAddress)
    {
        WireLayers({&m_CommandLayer, &m_TransLayer, &m_Wire});
        m_CommandLayer.ConfigureDriver(byAddress);
    }
    int Poll() override { return 0; }
    CERTDCommandLayer m_CommandLayer;
    CERTDTransLayer m_TransLayer;
    CheckedWire m_Wire;
};

// The frames as the transport layer finds them (SYN, eight header characters, the payload up to
// EOT; a CR starts a stream record instead, a SYN a new frame), each given its checksum: the sum
// of the characters from the first header character to the EOT, as two upper-case hexadecimal
// digits.
void FillInChecksums(std::vector<uint8_t>& bytes)
{
    constexpr size_t kHeader = 8;
    static const char kDigits[] = "0123456789ABCDEF";
    bool bInFrame = false;
    size_t nHeader = 0;
    uint8_t bySum = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        const uint8_t b = bytes[i];
        if (b == ERTD_SYN)
        {
            bInFrame = true;
            nHeader = 0;
            bySum = 0;
            continue;
        }
        if (b == ERTD_CR)
            bInFrame = false;
        if (!bInFrame)
            continue;
        bySum = static_cast<uint8_t>(bySum + b);
        if (nHeader < kHeader)
        {
            ++nHeader;
            continue;
        }
        if (b != ERTD_EOT)
            continue;
        // The checksum's characters, as far as the input has them.
        if (i + 1 < bytes.size())
            bytes[i + 1] = static_cast<uint8_t>(kDigits[bySum >> 4]);
        if (i + 2 < bytes.size())
            bytes[i + 2] = static_cast<uint8_t>(kDigits[bySum & 15]);
        bInFrame = false;
        i += 2;
    }
}

fuzzctl::Fixture MakeFixture()
{
    fuzzctl::Fixture fixture;
    fixture.cardFolders = {"SIGNS"};
    fixture.cardFiles = {{"MSG1.FYM", fuzzctl::kMessage}, {"SIGNS\\LONGNAMEDMESSAGE.FYM", fuzzctl::kMessage}};
    fixture.flashFiles = {{"MSG3.FYM", fuzzctl::kMessage}, {"ROUTE\\MSG4.FYM", fuzzctl::kMessage}};
    return fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static fuzzctl::Controller* s_pController = new fuzzctl::Controller(MakeFixture());
    FuzzInput input(pData, size);
    const uint8_t byAddress = input.Take<uint8_t>();
    const uint8_t byPiece = input.Take<uint8_t>();
    const size_t nPiece = byPiece % 64 + 1;
    const uint8_t byEndEvery = input.Take<uint8_t>();
    std::vector<uint8_t> bytes(input.Data(), input.Data() + input.Size());
    if ((byPiece & 0x80) == 0)
        FillInChecksums(bytes);
    g_Peripheral.m_byErtdAddress = byAddress;
    CERTDTransLayer::nLastFrame = 0;

    // Made anew for every input, in the same memory (the payload buffer is large).
    alignas(Stack) static unsigned char s_Storage[sizeof(Stack)];
    Stack* stack = new (s_Storage) Stack(byAddress);
    const bool bFinished = s_pController->Run(
        [&]
        {
            uint32_t nPieces = 0;
            for (size_t offset = 0; offset < bytes.size(); offset += nPiece)
            {
                const size_t nLeft = bytes.size() - offset;
                stack->m_TransLayer.ProcessData(bytes.data() + offset,
                                                static_cast<unsigned long>(nLeft < nPiece ? nLeft : nPiece));
                if (byEndEvery != 0 && ++nPieces % byEndEvery == 0)
                    stack->m_TransLayer.ResetReceive();
            }
        });
    stack->~Stack();
    if (bFinished)
        s_pController->Restore();
    return 0;
}
