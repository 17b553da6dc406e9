// The configuration record: the sign's geometry, colour, name, gamma and module size, and the
// three blocks that configure the display logic and the display-module link. Its constructor
// holds the factory defaults.
#pragma once

#include <cstdint>

// Size of the text fields of the record (110 characters and the terminator).
#define CONFIG_TEXT_SIZE 111
// The factory display name: a new record's, and the one the factory CONFIG.XML gives.
#define CONFIG_FACTORY_DISPLAY_NAME "Xum Display"

// A 2048-byte big-endian block of the display logic's configuration. Reads and writes stay
// within the block: a read beyond it gives 0, a write beyond it is dropped.
struct LOGIC_CONFIG_BLOCK
{
    static const uint32_t kSize = 2048;

    uint8_t Get8(uint32_t off) const { return off < kSize ? m_byData[off] : 0; }
    uint16_t Get16(uint32_t off) const;
    uint32_t Get32(uint32_t off) const;
    void Set8(uint32_t off, uint8_t v);
    void Set16(uint32_t off, uint16_t v);
    void Set32(uint32_t off, uint32_t v);

    uint8_t m_byData[kSize];
};

// The logic-register block (element "LREG"), sent to the display logic together with the
// Turvo block as one 4096-byte image.
struct LOGIC_REGISTER_BLOCK : LOGIC_CONFIG_BLOCK
{
    static const uint32_t kPktSize = 0;    // u16
    static const uint32_t kTurvoId = 2;    // u32, identifier of the module-interface family
    static const uint32_t kSignMask = 6;   // u16
    static const uint32_t kWPerLine = 8;   // u16
    static const uint32_t kLPerFrame = 10; // u16
    static const uint32_t kWFreq = 12;     // u32
    static const uint32_t kAh = 16;        // u16
    static const uint32_t kAw = 18;        // u16
    static const uint32_t kPrev = 20;      // u8[2]
    static const uint32_t kFal = 22;       // u16

    void SetDefaults();
};

// The Turvo sign-configuration block (elements "SIGN", "FACE", "DD", "ROW", "COL"), laid out as
// the display logic reads it.
struct _Turvo4_SIGN_CONFIG : LOGIC_CONFIG_BLOCK
{
    static const uint32_t kPktSize = 0;        // u16
    static const uint32_t kXRows = 2;          // u16
    static const uint32_t kYCols = 4;          // u16
    static const uint32_t kCTech = 6;          // u8
    static const uint32_t kYStart = 8;         // u16
    static const uint32_t kXStart = 10;        // u16
    static const uint32_t kLMult = 12;         // u16
    static const uint32_t kDisplayMode = 14;   // u8, written by the display driver
    static const uint32_t kModuleEnableA = 16; // u8, modules 0-7
    static const uint32_t kModuleEnableB = 18; // u8, modules 8-15
    static const uint32_t kLinkBpp = 20;       // u16
    static const uint32_t kModuleCount = 22;   // u16
    static const uint32_t kModuleBytes = 24;   // u8[16], one per module
    static const uint32_t kModuleGamma = 42;   // u8[16], gamma x 10 by "FACE" id
    static const uint32_t kColorMatrix = 62;   // u16[9], ccrr .. ccbb
    static const uint32_t kDdCount = 112;      // u16
    static const uint32_t kDdRecords = 114;    // 16 records of kDdSize bytes
    static const uint32_t kDdSize = 104;
    static const uint32_t kMaxModules = 16;
    static const uint32_t kMaxDds = 16;
    // Offsets inside a data-distributor record.
    static const uint32_t kDdH = 0;           // u16
    static const uint32_t kDdW = 2;           // u16
    static const uint32_t kDdY = 4;           // u16
    static const uint32_t kDdX = 6;           // u16
    static const uint32_t kDdRowHeights = 24; // u8[16]
    static const uint32_t kDdColWidths = 40;  // u16[32]
    static const uint32_t kMaxDdRows = 16;
    static const uint32_t kMaxDdCols = 32;

    static uint32_t DdOffset(uint32_t dd) { return kDdRecords + dd * kDdSize; }

    void SetDefaults();
};

// The module-link colour block (elements "GPRO" and "SK4").
struct _SRNK4_SIGN_CONFIG
{
    static const uint32_t kNameSize = 110;

    void SetDefaults();

    uint16_t m_wColorMatrix[9];           // ccrr, ccrg, ccrb, ccgr, ccgg, ccgb, ccbr, ccbg, ccbb
    char m_szGammaTable[kNameSize];       // "gtable": the gamma table file
    char m_szTranslationTable[kNameSize]; // "ttable": the translation table file
    uint8_t m_byInterleaveControl;        // "ilctrl"
    uint32_t m_dwInterleaveMaskHigh;      // "ilmsk", high 32 bits
    uint32_t m_dwInterleaveMaskLow;       // "ilmsk", low 32 bits
};

class CConfig
{
  public:
    CConfig();
    virtual ~CConfig() {}

    uint32_t m_dwRows;     // display height in pixels
    uint32_t m_dwCols;     // display width in pixels
    uint8_t m_byColorType; // 1 monochrome, 3 tricolour, 7 full colour
    uint8_t m_byBitsPerPixel;
    char m_szDisplayName[CONFIG_TEXT_SIZE];
    uint16_t m_wGamma;       // gamma x 100
    uint32_t m_dwModuleRows; // pixel rows of one display module
    uint32_t m_dwModuleCols; // pixel columns of one display module
    uint8_t m_byDataKey;     // 1 on, 0 off
    uint16_t m_wPP;
    uint32_t m_dwDSN;
    uint32_t m_dwCSN;
    uint32_t m_dwACSN;
    char m_szACMan[CONFIG_TEXT_SIZE];
    LOGIC_REGISTER_BLOCK m_LogicRegisters;
    _Turvo4_SIGN_CONFIG m_TurvoConfig;
    _SRNK4_SIGN_CONFIG m_Sarnik4Config;
};
