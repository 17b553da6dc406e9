// Fuzzes the files a peer can upload and the firmware then reads: a translation table, a gamma
// table and a node firmware image in Intel HEX, KEY.XML, and a controller firmware image. The
// input is stored in the flash under the name the firmware reads (as an upload leaves it) and
// read by the firmware's own loaders, in a kernel thread of a controller whose board has the
// module-link logic: the translation table is checked and loaded into the link logic, the gamma
// table checked and loaded, the node image's header, device type and size read, the key file read,
// the public key written out and a token signed with the key, the firmware image checked as the
// upload checks it.
//
// Input: the kind (bits 0-6, modulo 5: translation table, gamma table, node image, KEY.XML,
// firmware image; bit 7: the sums left as the input has them), then the file. The sums a fuzzer
// cannot work out are filled in, so that a changed record still reaches the loader behind the
// check: every Intel HEX record's checksum and, in a translation table, the header and data sums
// of its general header record.
#include "fuzz_common.h"
#include "fuzz_controller.h"

#include "Gamma.h"
#include "IntelHexParser.h"
#include "KestApplicationLayer.h"
#include "Managers.h"
#include "RSASecurity.h"
#include "Sarnik4Bootload.h"
#include "SarnikTranslation.h"
#include "mon_services.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

enum Kind
{
    kTranslationTable,
    kGammaTable,
    kNodeImage,
    kKeyFile,
    kFirmwareImage,
    kKinds
};

const char* const kNames[kKinds] = {"TRANSLATIONTABLE.HEX", "GAMMA.HEX", "NODE.HEX", RSA_KEY_FILE_NAME,
                                    nullptr};

bool Store(const char* szName, const std::vector<uint8_t>& file)
{
    return mon_tfsadd(szName, nullptr, "", file.data(), static_cast<int>(file.size())) == TFS_OKAY;
}

// --- Sums filled in --------------------------------------------------------------------------

// A record as the parser reads it from a ':': length, address and type, then its data (in bytes,
// or in units of 3 bytes for the translation tables' data, end, start and header records), then
// the checksum; each byte two characters. Positions are those of the characters.
struct HexRecord
{
    size_t dataAt;
    size_t dataBytes;
    size_t sumAt;
    uint8_t byType;
    uint16_t wAddress;
};

uint8_t HexByte(const std::vector<uint8_t>& file, size_t at)
{
    return CIntelHexParser::ASCII2Hex(static_cast<uint16_t>(file[at] << 8 | file[at + 1]));
}

void PutHexByte(std::vector<uint8_t>& file, size_t at, uint8_t byValue)
{
    static const char kDigits[] = "0123456789ABCDEF";
    file[at] = static_cast<uint8_t>(kDigits[byValue >> 4]);
    file[at + 1] = static_cast<uint8_t>(kDigits[byValue & 15]);
}

void PutRecordSum(std::vector<uint8_t>& file, const HexRecord& record)
{
    uint8_t bySum = 0;
    for (size_t at = record.dataAt - 8; at < record.sumAt; at += 2)
        bySum = static_cast<uint8_t>(bySum - HexByte(file, at));
    PutHexByte(file, record.sumAt, bySum);
}

// Every record of the file, its checksum made right; only the records the parser accepts (a
// carriage return after the checksum) are returned.
std::vector<HexRecord> FillInRecordSums(std::vector<uint8_t>& file, uint8_t byRecordByteSize)
{
    std::vector<HexRecord> accepted;
    size_t at = 0;
    while (at < file.size())
    {
        if (file[at] != ':' || file.size() - at < 11)
        {
            ++at;
            continue;
        }
        HexRecord record{};
        const uint8_t byLength = HexByte(file, at + 1);
        record.wAddress = static_cast<uint16_t>(HexByte(file, at + 3) << 8 | HexByte(file, at + 5));
        record.byType = HexByte(file, at + 7);
        const bool bUnits = record.byType == HEX_TYPE_DATA || record.byType == HEX_TYPE_EOF ||
                            record.byType == HEX_TYPE_START_LINEAR || record.byType == HEX_TYPE_HEADER;
        record.dataBytes = static_cast<size_t>(byLength) * (bUnits ? byRecordByteSize : 1);
        record.dataAt = at + 9;
        record.sumAt = record.dataAt + 2 * record.dataBytes;
        if (record.sumAt + 2 > file.size())
            break;
        PutRecordSum(file, record);
        at = record.sumAt + 2;
        if (at < file.size() && file[at] == '\r')
            accepted.push_back(record);
    }
    return accepted;
}

uint32_t Word24(const std::vector<uint8_t>& file, size_t at)
{
    return static_cast<uint32_t>(HexByte(file, at)) << 16 |
           static_cast<uint32_t>(HexByte(file, at + 2)) << 8 | HexByte(file, at + 4);
}

void PutWord24(std::vector<uint8_t>& file, size_t at, uint32_t dwWord)
{
    PutHexByte(file, at, static_cast<uint8_t>(dwWord >> 16));
    PutHexByte(file, at + 2, static_cast<uint8_t>(dwWord >> 8));
    PutHexByte(file, at + 4, static_cast<uint8_t>(dwWord));
}

// The sum of the 24-bit words of the records of the type.
uint32_t WordSum(const std::vector<uint8_t>& file, const std::vector<HexRecord>& records, uint8_t byType)
{
    uint32_t dwSum = 0;
    for (const HexRecord& record : records)
        if (record.byType == byType)
            for (size_t i = 0; i + 3 <= record.dataBytes; i += 3)
                dwSum += Word24(file, record.dataAt + 2 * i);
    return dwSum;
}

// A translation table: record sums, then in the last general header record (address 0, at least
// twelve words) before the first data record, the data sum (word 11: the data words' negated
// sum) and the header sum (word 10: every header word sums to 0).
void FillInTranslationSums(std::vector<uint8_t>& file)
{
    constexpr size_t kHeaderSumWord = 10;
    constexpr size_t kDataSumWord = 11;
    constexpr uint32_t kMask = 0xFFFFFF;
    std::vector<HexRecord> records = FillInRecordSums(file, 3);
    const HexRecord* pGeneral = nullptr;
    for (const HexRecord& record : records)
    {
        if (record.byType == HEX_TYPE_DATA)
            break;
        if (record.byType == HEX_TYPE_HEADER && record.wAddress == 0 &&
            record.dataBytes >= 3 * (kDataSumWord + 1))
            pGeneral = &record;
    }
    if (pGeneral == nullptr)
        return;
    const size_t headerSumAt = pGeneral->dataAt + 6 * kHeaderSumWord;
    PutWord24(file, pGeneral->dataAt + 6 * kDataSumWord, (0 - WordSum(file, records, HEX_TYPE_DATA)) & kMask);
    PutWord24(file, headerSumAt, 0);
    PutWord24(file, headerSumAt, (0 - WordSum(file, records, HEX_TYPE_HEADER)) & kMask);
    PutRecordSum(file, *pGeneral);
}

// FUZZ_TRACE=1 in the environment shows what the loaders made of the input, to follow one.
bool Tracing()
{
    static const bool s_bTrace = getenv("FUZZ_TRACE") != nullptr;
    return s_bTrace;
}

void ReadTranslationTable()
{
    auto pTranslation = std::make_unique<CSarnikTranslation>();
    pTranslation->Attach(&g_Display.m_DisplayDriver);
    const int nStatus = pTranslation->SendTranslationTable(kNames[kTranslationTable], 0);
    FUZZ_CHECK(nStatus >= 0 && nStatus <= 5);
    FUZZ_CHECK(CSarnikTranslation::StatusName(static_cast<uint8_t>(nStatus)) != nullptr);
    if (Tracing())
        fprintf(stderr, "translation table: %s\n",
                CSarnikTranslation::StatusName(static_cast<uint8_t>(nStatus)));
}

void ReadGammaTable()
{
    CGamma gamma;
    const int nResult = gamma.SendGammaTableFile(kNames[kGammaTable], 0);
    FUZZ_CHECK(nResult >= GAMMA_FILE_LOADED && nResult <= GAMMA_FILE_NO_EOF);
    if (Tracing())
        fprintf(stderr, "gamma table: %d (0 loaded)\n", nResult);
}

void ReadNodeImage()
{
    auto pBootload = std::make_unique<CSarnik4Bootload>();
    pBootload->Attach(&g_Display.m_DisplayDriver);
    const tfshdr* pFile = mon_tfsstat(kNames[kNodeImage]);
    FUZZ_CHECK(pFile != nullptr);
    if (pBootload->Get_Bootload_File_Info(pFile, 1) == 0)
    {
        pBootload->Get_Bootload_Device_Type();
        FUZZ_CHECK(strnlen(pBootload->m_szKind, sizeof pBootload->m_szKind) < sizeof pBootload->m_szKind);
        FUZZ_CHECK(strnlen(pBootload->m_szLocation, sizeof pBootload->m_szLocation) <
                   sizeof pBootload->m_szLocation);
    }
    const int32_t nWords = pBootload->Image_Words(pFile);
    FUZZ_CHECK(nWords >= -1);
    if (Tracing())
        fprintf(stderr, "node image: %d words (-1 unreadable)\n", static_cast<int>(nWords));
    CIntelHexParser parser;
    parser.CalcFileIntChecksum(pFile, HEX_TYPE_DATA);
    parser.CalcFileDataSize(pFile);
    parser.CalcFileDataStartAddress(pFile);
}

void ReadKeyFile()
{
    auto pSecurity = std::make_unique<CRSASecurity>();
    pSecurity->DefinePrivateKey();
    std::vector<char> text(RSA_PUBLIC_KEY_XML_SIZE + 64, '\x5a');
    int nLength = -1;
    const int nReturned = pSecurity->GetPrivateKey(text.data(), &nLength);
    FUZZ_CHECK(nReturned == nLength);
    FUZZ_CHECK(nLength >= 0 && nLength < RSA_PUBLIC_KEY_XML_SIZE);
    FUZZ_CHECK(text[static_cast<size_t>(nLength)] == '\0');
    for (size_t i = RSA_PUBLIC_KEY_XML_SIZE; i < text.size(); ++i)
        FUZZ_CHECK(text[i] == '\x5a');

    // A token signed with the key the file gave (nothing when it gave none): the signature's
    // text stays inside its buffer.
    std::vector<char> signature(RSA_SIGNATURE_TEXT_SIZE + 64, '\x5a');
    if (pSecurity->ComputeSignature("dG9rZW4gb2YgdGhlIHNlcnZpY2U=", signature.data()) == 1)
    {
        FUZZ_CHECK(strnlen(signature.data(), RSA_SIGNATURE_TEXT_SIZE) < RSA_SIGNATURE_TEXT_SIZE);
        if (Tracing())
            fprintf(stderr, "%s\nsignature: %s\n", text.data(), signature.data());
    }
    for (size_t i = RSA_SIGNATURE_TEXT_SIZE; i < signature.size(); ++i)
        FUZZ_CHECK(signature[i] == '\x5a');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    static fuzzctl::Controller* s_pController = new fuzzctl::Controller(fuzzctl::Fixture{});
    FuzzInput input(pData, size);
    const uint8_t byKind = input.Take<uint8_t>();
    const int nKind = (byKind & 0x7F) % kKinds;
    const bool bSumsAsGiven = (byKind & 0x80) != 0;
    if (nKind == kFirmwareImage)
    {
        // The check needs no controller: the image as the upload gathered it.
        const std::vector<char> image(input.Data(), input.Data() + input.Size());
        const int nAccepted =
            CKestApplicationLayer::CheckEXE(image.data(), static_cast<uint32_t>(image.size()));
        FUZZ_CHECK(nAccepted == 0 || nAccepted == 1);
        return 0;
    }
    // An empty file is no upload (and a missing KEY.XML would have a new key made).
    if (input.Size() == 0)
        return 0;
    std::vector<uint8_t> file(input.Data(), input.Data() + input.Size());
    if (!bSumsAsGiven && nKind == kTranslationTable)
        FillInTranslationSums(file);
    else if (!bSumsAsGiven && nKind != kKeyFile)
        FillInRecordSums(file, 1);
    const bool bFinished = s_pController->Run(
        [&]
        {
            if (!Store(kNames[nKind], file))
                return;
            switch (nKind)
            {
            case kTranslationTable:
                ReadTranslationTable();
                break;
            case kGammaTable:
                ReadGammaTable();
                break;
            case kNodeImage:
                ReadNodeImage();
                break;
            default:
                ReadKeyFile();
                break;
            }
        });
    if (bFinished)
        s_pController->Restore();
    return 0;
}
