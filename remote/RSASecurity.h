// The controller's RSA key pair (KEY.XML in the monitor's flash, with a copy on the card) and
// the public key of a remote service: signs the service's call-authorization tokens and checks
// the service's signatures (PKCS #1 v1.5 blocks with the SHA-1 DigestInfo, the token's 20 bytes
// standing for the digest).
#pragma once

#include "expatpp.h"
#include "vlong.h"

#include <cstdint>

// Size of the key pair the controller makes. 384 bits is weak (one PC factors such a modulus
// in hours), but the services take the key in 200-byte fields; the size stays one constant so
// that a larger key agreed with the services' operator is one change.
#define RSA_KEY_BITS 384

// Working limits, set by the services' 200-byte fields: a decoded key value, a decoded
// signature and the signature block; the own modulus text as read from KEY.XML; the own
// exponent text; KEY.XML as read.
#define RSA_VALUE_SIZE 200
#define RSA_MODULUS_TEXT_SIZE 200
#define RSA_EXPONENT_TEXT_SIZE 8
#define RSA_KEY_FILE_SIZE 10000
// Buffer sizes for callers: a signature's base64 text and the public key XML, with the
// terminating zero.
#define RSA_SIGNATURE_TEXT_SIZE (4 * ((RSA_VALUE_SIZE + 2) / 3) + 1)
#define RSA_PUBLIC_KEY_XML_SIZE (RSA_MODULUS_TEXT_SIZE + RSA_EXPONENT_TEXT_SIZE + 80)

#define RSA_KEY_FILE_NAME "KEY.XML"

class CRSASecurity : public CExpat
{
  public:
    CRSASecurity();
    ~CRSASecurity() override;

    void startElement(const XML_Char* name, const XML_Char** atts) override;
    void endElement(const XML_Char* name) override;
    void charData(const XML_Char* s, int len) override;

    // Loads the own key pair from KEY.XML once per object, making and storing a new pair when
    // the file is missing. A key that cannot be stored and read back stays unloaded (security
    // off).
    void DefinePrivateKey();
    // The controller's public key as XML into szBuffer (RSA_PUBLIC_KEY_XML_SIZE bytes); returns
    // its length, also in *pnLength.
    int GetPrivateKey(char* szBuffer, int* pnLength);
    // The service's public key from a SecurityInit reply body; 0 (nothing changed) for an empty
    // text, else the parser's result.
    int DefinePublicKey(const char* szText);
    // 1 when both the own key pair and the service's key are present.
    int GetSecurityEnabled() const;
    // The base64 signature of a base64 token into szOut (RSA_SIGNATURE_TEXT_SIZE bytes); 1, or 0
    // with szOut untouched when there is no key or the token does not fit the block.
    int ComputeSignature(const char* szToken, char* szOut);
    // 1 when the base64 signature is the service's valid signature of the token. Both texts must
    // be the one base64 spelling of their bytes: another spelling of the same token is refused.
    int ConfirmSignature(const char* szToken, const char* szSignature);

    // Makes a key pair of the given size from the board's random source and stores it in
    // KEY.XML; 1 when stored in the flash.
    int KeyCreate(unsigned nBits);
    // KEY.XML from the own key values, into the flash and onto the card; 1 when the flash took it.
    int WriteKeyFile();

  protected:
    // Base64 of a value's big-endian bytes into szOut (nSize bytes); its length, or -1.
    static int EncodeVlong(const vlong& value, char* szOut, int nSize);
    // A value from base64 text (whitespace already removed); false, value unchanged, for text
    // that is not base64 or decodes to more than RSA_VALUE_SIZE bytes.
    static bool LoadKeyValue(const char* szText, int nLength, vlong& value);
    // Decodes base64 text into at most nSize bytes; the byte count, or -1.
    static int DecodeText(const char* szText, int nLength, uint8_t* pOut, int nSize);
    // The signature block of k bytes for the token's bytes; false when the token leaves fewer
    // than 8 padding bytes.
    static bool UsePKCS1CodeSHA160Hash(const uint8_t* pToken, int nToken, int k, uint8_t* pBlock);

  private:
    // Puts the gathered text of the element that ends into its value.
    void LoadElement();
    void ClearOwnKey();

    vlong m_OwnModulus;
    vlong m_OwnExponent;
    vlong m_P;
    vlong m_Q;
    vlong m_D;
    vlong m_ServiceModulus;
    vlong m_ServiceExponent;
    uint8_t m_byParseMode; // 1 the service's key, 2 KEY.XML
    uint8_t m_byElement;   // 0 none, 1 Modulus, 2 Exponent, 3 P, 4 Q, 5 D
    uint8_t m_byKeyLoaded;
    char m_szOwnModulus[RSA_MODULUS_TEXT_SIZE];
    char m_szOwnExponent[RSA_EXPONENT_TEXT_SIZE];

    // The current element's character data, gathered up to its end tag without whitespace.
    static constexpr int kTextSize = 4 * ((RSA_VALUE_SIZE + 2) / 3) + 1;
    char m_szText[kTextSize];
    int m_nText;
    bool m_bTextOverflow;
};
