// Fuzzes the files a peer can upload and the firmware then reads: a translation table, a gamma
// table and a node firmware image in Intel HEX, KEY.XML, and a controller firmware image. The
// input is stored in the flash under the name the firmware reads (as an upload leaves it) and
// read by the firmware's own loaders, in a kernel thread of a controller whose board has the
// module-link logic: the translation table is checked and loaded into the link logic, the gamma
// table checked and loaded, the node image's header, device type and size read, the key file read,
// the public key written out and a token signed with the key, the firmware image checked as the
// upload checks it.
//
// Input: the kind (its value modulo 5: translation table, gamma table, node image, KEY.XML,
// firmware image), then the file.
#include "fuzz_common.h"
#include "fuzz_controller.h"

#include "Gamma.h"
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

bool Store(const char* szName, const FuzzInput& input)
{
    return mon_tfsadd(szName, nullptr, "", input.Data(), static_cast<int>(input.Size())) == TFS_OKAY;
}

void ReadTranslationTable()
{
    auto pTranslation = std::make_unique<CSarnikTranslation>();
    pTranslation->Attach(&g_Display.m_DisplayDriver);
    const int nStatus = pTranslation->SendTranslationTable(kNames[kTranslationTable], 0);
    FUZZ_CHECK(nStatus >= 0 && nStatus <= 5);
    FUZZ_CHECK(CSarnikTranslation::StatusName(static_cast<uint8_t>(nStatus)) != nullptr);
}

void ReadGammaTable()
{
    CGamma gamma;
    const int nResult = gamma.SendGammaTableFile(kNames[kGammaTable], 0);
    FUZZ_CHECK(nResult >= GAMMA_FILE_LOADED && nResult <= GAMMA_FILE_NO_EOF);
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
        // FUZZ_TRACE=1 in the environment shows the key and the signature, to follow an input.
        if (getenv("FUZZ_TRACE") != nullptr)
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
    const int nKind = input.Take<uint8_t>() % kKinds;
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
    const bool bFinished = s_pController->Run(
        [&]
        {
            if (!Store(kNames[nKind], input))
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
