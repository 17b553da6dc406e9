// RSA security: KEY.XML, key creation, the reading of key XML, signing and checking.
#include "RSASecurity.h"

#include "Managers.h"
#include "base64.h"
#include "board_random.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "own_flash_files.h"
#include "prime_factory.h"
#include "tx_api.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace
{

// The SHA-1 DigestInfo that precedes the 20 token bytes in a signature block.
const uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
// A signature block needs at least this many 0xFF padding bytes.
constexpr int kMinimumPadding = 8;
constexpr unsigned char kLogSignatureCreated = 10;
constexpr unsigned char kLogError = 11;

// Characters of the base64 text of n bytes.
constexpr int Base64Length(int n)
{
    return 4 * ((n + 2) / 3);
}

// KEY.XML as written: the tags and line ends, the modulus and D at the key size, the exponent
// and the primes at half of it.
constexpr int kKeyBytes = RSA_KEY_BITS / 8;
constexpr int kKeyTextSize =
    128 + 2 * Base64Length(kKeyBytes) + 2 * Base64Length(kKeyBytes / 2) + RSA_EXPONENT_TEXT_SIZE;
static_assert(Base64Length(kKeyBytes) < RSA_MODULUS_TEXT_SIZE,
              "the key's modulus text must fit the services' fields");
static_assert(kKeyBytes <= RSA_VALUE_SIZE, "the key's values must fit the working fields");

} // namespace

uint32_t key_xml_largest()
{
    return kKeyTextSize - 1;
}

namespace
{

// One lock for every object's key loading and creation, so that two clients starting together
// make one key. Created by the first thread that needs it.
TX_MUTEX s_KeyMutex;
volatile int s_nKeyMutexState = 0; // 0 not made, 1 being made, 2 ready

bool LockKeyFile()
{
    if (tx_thread_identify() == nullptr)
        return false;
    if (s_nKeyMutexState == 0)
    {
        s_nKeyMutexState = 1;
        s_nKeyMutexState = tx_mutex_create(&s_KeyMutex, "KeyFileMutex", TX_INHERIT) == TX_SUCCESS ? 2 : 0;
    }
    while (s_nKeyMutexState == 1)
        tx_thread_sleep(1);
    return s_nKeyMutexState == 2 && tx_mutex_get(&s_KeyMutex, TX_WAIT_FOREVER) == TX_SUCCESS;
}

void UnlockKeyFile(bool bLocked)
{
    if (bLocked)
        tx_mutex_put(&s_KeyMutex);
}

// KEY.XML as read; used only under the key lock.
char s_szKeyFile[RSA_KEY_FILE_SIZE + 1];

bool IsBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// True when the text is the one base64 spelling of its bytes (the unused low bits of its last
// character are zero). A second spelling of a captured token would pass for a new one.
bool IsCanonical(const char* szText, int nLength, const uint8_t* pBytes, int nCount)
{
    char szAgain[RSA_SIGNATURE_TEXT_SIZE];
    if (nCount <= 0 || Base64Length(nCount) != nLength || nLength >= static_cast<int>(sizeof szAgain))
        return false;
    encode_base64(pBytes, szAgain, static_cast<uint32_t>(nCount));
    return memcmp(szAgain, szText, static_cast<size_t>(nLength)) == 0;
}

// Length of a base64 argument (a token or a signature); -1 when it is longer than any value the
// working fields hold.
int ArgumentLength(const char* szText)
{
    const size_t n = strnlen(szText, RSA_SIGNATURE_TEXT_SIZE);
    return n < RSA_SIGNATURE_TEXT_SIZE ? static_cast<int>(n) : -1;
}

bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Writes the card's copy of KEY.XML at the root of the card; 1 when written whole.
int WriteCardCopy(const char* pText, uint32_t dwLength)
{
    if (!g_SystemManager.IsCardReady())
        return 0;
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    // The root is set for this thread and the caller's own path given back afterwards.
    CHAR* szCaller = nullptr;
    FX_LOCAL_PATH* pCaller = nullptr;
    if (fx_directory_local_path_get(pMedia, &szCaller) == FX_SUCCESS && szCaller != nullptr)
        pCaller = reinterpret_cast<FX_LOCAL_PATH*>(szCaller - offsetof(FX_LOCAL_PATH, fx_path_string));
    fx_directory_local_path_clear(pMedia);

    static FX_FILE s_File;
    fx_file_delete(pMedia, RSA_KEY_FILE_NAME);
    bool bWritten = fx_file_create(pMedia, RSA_KEY_FILE_NAME) == FX_SUCCESS &&
                    fx_file_open(pMedia, &s_File, RSA_KEY_FILE_NAME, FX_OPEN_FOR_WRITE) == FX_SUCCESS;
    if (bWritten)
    {
        bWritten = fx_file_write(&s_File, pText, dwLength) == FX_SUCCESS;
        bWritten = fx_file_close(&s_File) == FX_SUCCESS && bWritten;
    }
    // A part copy would differ from the key in the flash.
    if (!bWritten)
        fx_file_delete(pMedia, RSA_KEY_FILE_NAME);
    bWritten = fx_media_flush(pMedia) == FX_SUCCESS && bWritten;

    if (pCaller != nullptr)
        fx_directory_local_path_restore(pMedia, pCaller);
    else
        fx_directory_local_path_clear(pMedia);
    return bWritten ? 1 : 0;
}

} // namespace

CRSASecurity::CRSASecurity()
    : m_byParseMode(0), m_byElement(0), m_byKeyLoaded(0), m_nText(0), m_bTextOverflow(false)
{
    memset(m_szOwnModulus, 0, sizeof m_szOwnModulus);
    memset(m_szOwnExponent, 0, sizeof m_szOwnExponent);
    memset(m_szText, 0, sizeof m_szText);
}

CRSASecurity::~CRSASecurity() {}

// --- Reading key XML ----------------------------------------------------------------------------

void CRSASecurity::startElement(const XML_Char* name, const XML_Char** atts)
{
    // Names are matched over the length of each known name, in this order, so that only the
    // first letter counts for "P", "Q" and "D".
    struct Name
    {
        const char* text;
        uint8_t key_file; // element in KEY.XML
        uint8_t service;  // element in the service's key
    };
    static const Name kNames[] = {{"Modulus", 1, 1}, {"Exponent", 2, 2}, {"P", 3, 0},        {"Q", 4, 0},
                                  {"DP", 0, 0},      {"DQ", 0, 0},       {"InverseQ", 0, 0}, {"D", 5, 0}};
    int nFound = -1;
    for (int i = 0; i < static_cast<int>(sizeof kNames / sizeof kNames[0]) && nFound < 0; i++)
        if (strncmp(name, kNames[i].text, strlen(kNames[i].text)) == 0)
            nFound = i;
    if (m_byParseMode == 2)
        m_byElement = nFound >= 0 ? kNames[nFound].key_file : 0;
    else if (m_byParseMode == 1 && nFound >= 0)
        m_byElement = kNames[nFound].service;
    m_nText = 0;
    m_bTextOverflow = false;
    m_szText[0] = 0;
}

void CRSASecurity::charData(const XML_Char* s, int len)
{
    if (m_byElement == 0)
        return;
    for (int i = 0; i < len; i++)
    {
        if (IsWhiteSpace(s[i]))
            continue;
        if (m_nText + 1 >= kTextSize)
        {
            m_bTextOverflow = true;
            return;
        }
        m_szText[m_nText++] = s[i];
        m_szText[m_nText] = 0;
    }
}

void CRSASecurity::endElement(const XML_Char* name)
{
    if (m_byElement != 0)
        LoadElement();
    m_byElement = 0;
    m_nText = 0;
    m_bTextOverflow = false;
}

void CRSASecurity::LoadElement()
{
    vlong value;
    // Text past the working fields is refused whole: the value becomes 0, which keeps security
    // off rather than using a cut key.
    const bool bLoaded = !m_bTextOverflow && LoadKeyValue(m_szText, m_nText, value);
    if (!bLoaded)
        value = vlong(0);
    if (m_byParseMode == 1)
    {
        if (m_byElement == 1)
            m_ServiceModulus = value;
        else if (m_byElement == 2)
            m_ServiceExponent = value;
        return;
    }
    switch (m_byElement)
    {
    case 1:
        if (bLoaded && m_nText < RSA_MODULUS_TEXT_SIZE)
        {
            m_OwnModulus = value;
            memcpy(m_szOwnModulus, m_szText, static_cast<size_t>(m_nText) + 1);
        }
        else
        {
            m_OwnModulus = vlong(0);
            m_szOwnModulus[0] = 0;
        }
        break;
    case 2:
        if (bLoaded && m_nText < RSA_EXPONENT_TEXT_SIZE)
        {
            m_OwnExponent = value;
            memcpy(m_szOwnExponent, m_szText, static_cast<size_t>(m_nText) + 1);
        }
        else
        {
            m_OwnExponent = vlong(0);
            m_szOwnExponent[0] = 0;
        }
        break;
    case 3:
        m_P = value;
        break;
    case 4:
        m_Q = value;
        break;
    case 5:
        m_D = value;
        break;
    default:
        break;
    }
}

// --- Number text --------------------------------------------------------------------------------

int CRSASecurity::DecodeText(const char* szText, int nLength, uint8_t* pOut, int nSize)
{
    if (szText == nullptr || nLength <= 0 || nLength % 4 != 0)
        return -1;
    int nPad = 0;
    for (int i = 0; i < nLength; i++)
    {
        if (szText[i] == '=')
        {
            if (i < nLength - 2)
                return -1;
            nPad++;
        }
        else if (nPad > 0 || !IsBase64Character(szText[i]))
            return -1;
    }
    const int nCount = nLength / 4 * 3 - nPad;
    if (nCount > nSize)
        return -1;
    // The decoder writes whole groups and a terminating zero.
    uint8_t byBuffer[RSA_VALUE_SIZE + 4];
    if (nLength / 4 * 3 + 1 > static_cast<int>(sizeof byBuffer))
        return -1;
    decode_base64(szText, byBuffer, static_cast<uint32_t>(nLength));
    memcpy(pOut, byBuffer, static_cast<size_t>(nCount));
    return nCount;
}

bool CRSASecurity::LoadKeyValue(const char* szText, int nLength, vlong& value)
{
    uint8_t byBytes[RSA_VALUE_SIZE];
    const int nCount = DecodeText(szText, nLength, byBytes, RSA_VALUE_SIZE);
    if (nCount <= 0)
        return false;
    value.load_bytes(byBytes, static_cast<unsigned>(nCount));
    return true;
}

int CRSASecurity::EncodeVlong(const vlong& value, char* szOut, int nSize)
{
    // Whole 32-bit words of a value of more than one word (so a 384-bit D below 2^376 keeps its
    // leading zero byte); a one-word value without its leading zero bytes.
    const unsigned nWords = (value.bits() + 31) / 32;
    const unsigned nBytes = nWords > 1 ? 4 * nWords : (value.bytes() > 0 ? value.bytes() : 1);
    uint8_t byBytes[RSA_VALUE_SIZE];
    if (nBytes > sizeof byBytes || Base64Length(static_cast<int>(nBytes)) + 1 > nSize ||
        !value.store_bytes(byBytes, nBytes))
        return -1;
    return static_cast<int>(encode_base64(byBytes, szOut, nBytes));
}

// --- Signature block ----------------------------------------------------------------------------

bool CRSASecurity::UsePKCS1CodeSHA160Hash(const uint8_t* pToken, int nToken, int k, uint8_t* pBlock)
{
    const int nPadding = k - 3 - static_cast<int>(sizeof kSha1DigestInfo) - nToken;
    if (nToken < 0 || k > RSA_VALUE_SIZE || nPadding < kMinimumPadding)
        return false;
    int n = 0;
    pBlock[n++] = 0x00;
    pBlock[n++] = 0x01;
    memset(pBlock + n, 0xFF, static_cast<size_t>(nPadding));
    n += nPadding;
    pBlock[n++] = 0x00;
    memcpy(pBlock + n, kSha1DigestInfo, sizeof kSha1DigestInfo);
    n += static_cast<int>(sizeof kSha1DigestInfo);
    if (nToken > 0)
        memcpy(pBlock + n, pToken, static_cast<size_t>(nToken));
    return true;
}

int CRSASecurity::ComputeSignature(const char* szToken, char* szOut)
{
    if (m_byKeyLoaded == 0 || m_D.is_zero() || m_OwnModulus.is_zero() || szToken == nullptr ||
        szOut == nullptr)
        return 0;
    uint8_t byToken[RSA_VALUE_SIZE];
    const int nToken = DecodeText(szToken, ArgumentLength(szToken), byToken, RSA_VALUE_SIZE);
    const int k = static_cast<int>(m_OwnModulus.bytes());
    uint8_t byBlock[RSA_VALUE_SIZE];
    if (nToken < 0 || !UsePKCS1CodeSHA160Hash(byToken, nToken, k, byBlock))
        return 0;
    vlong message;
    message.load_bytes(byBlock, static_cast<unsigned>(k));
    const vlong signature = modexp(message, m_D, m_OwnModulus);
    // Always k bytes, leading zero bytes included.
    uint8_t bySignature[RSA_VALUE_SIZE];
    if (!signature.store_bytes(bySignature, static_cast<unsigned>(k)))
        return 0;
    encode_base64(bySignature, szOut, static_cast<uint32_t>(k));
    return 1;
}

int CRSASecurity::ConfirmSignature(const char* szToken, const char* szSignature)
{
    if (m_byKeyLoaded == 0 || m_ServiceModulus.is_zero() || m_ServiceExponent.is_zero() ||
        szToken == nullptr || szSignature == nullptr)
        return 0;
    const int k = static_cast<int>(m_ServiceModulus.bytes());
    uint8_t bySignature[RSA_VALUE_SIZE];
    const int nSignatureText = ArgumentLength(szSignature);
    const int nSignature = DecodeText(szSignature, nSignatureText, bySignature, RSA_VALUE_SIZE);
    uint8_t byToken[RSA_VALUE_SIZE];
    const int nTokenText = ArgumentLength(szToken);
    const int nToken = DecodeText(szToken, nTokenText, byToken, RSA_VALUE_SIZE);
    uint8_t byExpected[RSA_VALUE_SIZE];
    if (nSignature <= 0 || nToken <= 0 || !IsCanonical(szSignature, nSignatureText, bySignature, nSignature) ||
        !IsCanonical(szToken, nTokenText, byToken, nToken) || !UsePKCS1CodeSHA160Hash(byToken, nToken, k, byExpected))
        return 0;
    vlong c;
    c.load_bytes(bySignature, static_cast<unsigned>(nSignature));
    if (c >= m_ServiceModulus)
        return 0;
    const vlong m = modexp(c, m_ServiceExponent, m_ServiceModulus);
    uint8_t byBlock[RSA_VALUE_SIZE];
    if (!m.store_bytes(byBlock, static_cast<unsigned>(k)))
        return 0;
    return memcmp(byBlock, byExpected, static_cast<size_t>(k)) == 0 ? 1 : 0;
}

// --- Keys ---------------------------------------------------------------------------------------

int CRSASecurity::GetSecurityEnabled() const
{
    return !m_OwnModulus.is_zero() && !m_OwnExponent.is_zero() && !m_D.is_zero() &&
                   !m_ServiceModulus.is_zero() && !m_ServiceExponent.is_zero()
               ? 1
               : 0;
}

int CRSASecurity::GetPrivateKey(char* szBuffer, int* pnLength)
{
    if (szBuffer == nullptr)
        return 0;
    const int n = snprintf(szBuffer, RSA_PUBLIC_KEY_XML_SIZE,
                           "<RSAKeyValue><Modulus>%s</Modulus><Exponent>%s</Exponent></RSAKeyValue>",
                           m_szOwnModulus, m_szOwnExponent);
    const int nLength = n < 0 ? 0 : (n < RSA_PUBLIC_KEY_XML_SIZE ? n : RSA_PUBLIC_KEY_XML_SIZE - 1);
    if (pnLength != nullptr)
        *pnLength = nLength;
    return nLength;
}

int CRSASecurity::DefinePublicKey(const char* szText)
{
    if (szText == nullptr || szText[0] == 0)
        return 0;
    m_byParseMode = 1;
    m_byElement = 0;
    XML_Reset();
    return XML_Parse(GetParser(), szText, static_cast<int>(strlen(szText)), 1);
}

void CRSASecurity::ClearOwnKey()
{
    m_OwnModulus = vlong(0);
    m_OwnExponent = vlong(0);
    m_P = vlong(0);
    m_Q = vlong(0);
    m_D = vlong(0);
    m_szOwnModulus[0] = 0;
    m_szOwnExponent[0] = 0;
}

void CRSASecurity::DefinePrivateKey()
{
    if (m_byKeyLoaded != 0)
        return;
    m_byKeyLoaded = 1;

    // Under the lock the file is looked up again, so a key that another client has just made is
    // read instead of making a second one.
    const bool bLocked = LockKeyFile();
    bool bCreated = false;
    vlong createdModulus;
    tfshdr* pHeader = mon_tfsstat(RSA_KEY_FILE_NAME);
    if (pHeader == nullptr)
    {
        bCreated = KeyCreate(RSA_KEY_BITS) != 0;
        createdModulus = m_OwnModulus;
        // The key counts only as read back from the file.
        ClearOwnKey();
        pHeader = bCreated ? mon_tfsstat(RSA_KEY_FILE_NAME) : nullptr;
    }
    if (pHeader != nullptr)
    {
        const int32_t nSize = tfshdr_datalen(pHeader);
        memset(s_szKeyFile, 0, sizeof s_szKeyFile);
        if (nSize > 0 && nSize <= RSA_KEY_FILE_SIZE &&
            mon_tfsopen_within(RSA_KEY_FILE_NAME, TFS_OPEN_COPY, s_szKeyFile, static_cast<uint32_t>(nSize)) ==
                nSize)
        {
            m_byParseMode = 2;
            m_byElement = 0;
            XML_Reset();
            XML_Parse(GetParser(), s_szKeyFile, nSize, 1);
        }
        else
            mon_printf("KEY.XML unreadable (%d bytes)\n", static_cast<int>(nSize));
    }
    UnlockKeyFile(bLocked);

    // A key without its modulus, exponent or private exponent, or not the one just made, is not
    // used: security stays off.
    if (m_OwnModulus.is_zero() || m_OwnExponent.is_zero() || m_D.is_zero() ||
        (bCreated && m_OwnModulus != createdModulus))
        ClearOwnKey();
}

int CRSASecurity::KeyCreate(unsigned nBits)
{
    g_Log.AddEntry(kLogSignatureCreated, "Signature Created");

    // Two seeds of nBits / 16 bytes each (at most 64) from the board's random source, shaped so
    // that each lies between 0.75 * 2^(nBits/2) and 2^(nBits/2) and is odd, and holds no zero
    // byte (a seed is read up to its terminating zero).
    unsigned nBytes = nBits / 16;
    if (nBytes > 64)
        nBytes = 64;
    if (nBytes == 0)
        return 0;
    char szSeed[2][65];
    for (auto& seed : szSeed)
    {
        uint8_t byRandom[64];
        if (board_random_bytes(byRandom, nBytes) == 0)
        {
            g_Log.AddEntry(kLogError, "KEY.XML NO RANDOM SOURCE");
            return 0;
        }
        for (unsigned i = 0; i < nBytes; i++)
            byRandom[i] = byRandom[i] == 0 ? 1 : byRandom[i];
        byRandom[0] |= 0xC0;
        byRandom[nBytes - 1] |= 0x01;
        memcpy(seed, byRandom, nBytes);
        seed[nBytes] = 0;
    }

    private_key key;
    key.create(szSeed[0], szSeed[1]);
    memset(szSeed, 0, sizeof szSeed);
    const vlong one(1);
    m_OwnModulus = key.m;
    m_OwnExponent = key.e;
    m_P = key.p;
    m_Q = key.q;
    m_D = modinv(key.e, (key.p - one) * (key.q - one));
    return WriteKeyFile();
}

int CRSASecurity::WriteKeyFile()
{
    char szModulus[RSA_SIGNATURE_TEXT_SIZE], szExponent[RSA_EXPONENT_TEXT_SIZE], szP[RSA_SIGNATURE_TEXT_SIZE],
        szQ[RSA_SIGNATURE_TEXT_SIZE], szD[RSA_SIGNATURE_TEXT_SIZE];
    if (EncodeVlong(m_OwnModulus, szModulus, sizeof szModulus) < 0 ||
        EncodeVlong(m_OwnExponent, szExponent, sizeof szExponent) < 0 ||
        EncodeVlong(m_P, szP, sizeof szP) < 0 || EncodeVlong(m_Q, szQ, sizeof szQ) < 0 ||
        EncodeVlong(m_D, szD, sizeof szD) < 0)
    {
        g_Log.AddEntry(kLogError, "KEY.XML VALUE TOO LARGE");
        return 0;
    }
    char szText[kKeyTextSize];
    const int n =
        snprintf(szText, sizeof szText,
                 "<RSAKeyValue>\r\n<Modulus>%s</Modulus>\r\n<Exponent>%s</Exponent>\r\n<P>%s</P>\r\n"
                 "<Q>%s</Q>\r\n<D>%s</D>\r\n</RSAKeyValue>\r\n",
                 szModulus, szExponent, szP, szQ, szD);
    if (n <= 0 || n >= static_cast<int>(sizeof szText))
    {
        g_Log.AddEntry(kLogError, "KEY.XML TOO LARGE");
        return 0;
    }
    int nAdded = TFS_OKAY;
    if (flash_add_own(OwnFlash::KeyXml, RSA_KEY_FILE_NAME, "", reinterpret_cast<const uint8_t*>(szText),
                      static_cast<uint32_t>(n), &nAdded) != FlashWrite::Stored)
    {
        char szError[40];
        snprintf(szError, sizeof szError, "KEY.XML WRITE ERROR = %d", nAdded);
        g_Log.AddEntry(kLogError, szError);
        memset(szText, 0, sizeof szText);
        return 0;
    }
    if (WriteCardCopy(szText, static_cast<uint32_t>(n)) == 0 && g_SystemManager.IsCardReady())
        g_Log.AddEntry(kLogError, "KEY.XML CARD COPY FAILED");
    memset(szText, 0, sizeof szText);
    return 1;
}
