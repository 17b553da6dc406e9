// Per-face calibration images: the calibration image in RAM (three bytes a pixel of the whole
// display), loaded from a face's "FACE%d\INTENSITY.BIN" on the SD card or in the boot monitor's
// flash (or converted from an uploaded 24-bit BMP), checked against the image's size, and written
// back to both stores; the cursor of the manual calibration.
#pragma once

#include <cstdint>

class CImage;

#define CAL_FACE_COUNT 4
#define CAL_FACE_NONE 0xFFu
#define CAL_KIND_INTENSITY 1u
#define CAL_KIND_RED 2u
#define CAL_KIND_GREEN 4u
#define CAL_KIND_BLUE 8u
#define CAL_NAME_SIZE 32
#define CAL_FILE_LIMIT 0x300000u // bytes of a calibration file at most (the borrowed buffer)
#define CAL_BMP_HEADER_SIZE 54u

// The file of a kind index 0-3 (kind byte 1 << index).
extern const char* const g_apszCalFileNames[4];

class CCalibrate
{
  public:
    CCalibrate();
    virtual ~CCalibrate() {}

    // Attaches the display's calibration image and its size in bytes.
    void SetCalImage(CImage* pImage, unsigned long dwSize);
    // Selects a face (0-3; others are ignored); with bReload a change of face loads the new
    // face's intensity file (and writes it back to that face's files).
    void SetFace(unsigned char byFace, bool bReload);
    // 1 loaded (or no image to load into), 0 not the intensity kind or no such file, -1 a file
    // that cannot be used. Unless bNoSave, what was loaded is written back with SaveCalData.
    int LoadCalFile(const char* pszName, bool bConvertBmp, bool bNoSave);
    // Writes the calibration image to the current face's file of the current kind, on the SD
    // card when it is ready and always in the flash; 1, or 0 for an unknown kind or no face.
    int SaveCalData();
    // A 24-bit BMP of dwLength bytes into the calibration image: 1 done (or nothing to convert:
    // another bit depth), 0 when its pixel count or its layout does not fit.
    int ConvertCalBitmap(const unsigned char* pBmp, unsigned char* pOut, unsigned long dwLength);
    // Stores one adjusted pixel at the row and column offsets and moves the column on.
    void SetImageData(unsigned long dwColumn, unsigned long dwRow, unsigned long dwRgb, unsigned char* pOut);
    // Stretches a value away from the middle by the colour-adjust divisor (0: unchanged).
    int AdjustColorValue(int nValue);
    void ResetCursor();

    // Fields, in their order.
    uint32_t m_dwColorAdjust; // divisor of the colour adjustment; 0 none
    uint32_t m_dwCursorX;
    uint32_t m_dwCursorY;
    uint16_t m_wCursorWidth;
    uint16_t m_wCursorHeight;
    uint8_t m_byKind; // low 4 bits: 1 intensity, 2 red, 4 green, 8 blue
    CImage* m_pCalImage;
    uint8_t* m_pImageData;
    uint32_t m_dwColumnOffset; // write position of the BMP conversion, bytes
    uint32_t m_dwRowOffset;
    uint8_t m_bySavedMode; // set by the file-calibrate command
    uint32_t m_dwImageSize;
    uint8_t m_byFace; // 0-3, CAL_FACE_NONE before one is selected
};
