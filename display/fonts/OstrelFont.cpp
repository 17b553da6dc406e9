// One bitmap font: loading from memory, the SD card or the flash, and glyph access.
#include "OstrelFont.h"

#include "FontFileServices.h"
#include "card_files.h"
#include "mon_services.h"

#include <cstring>
#include <new>

namespace
{
// The file read whole from the card's media into a new heap buffer; 0 when it is missing or
// cannot be read in full.
int ReadCardFile(FX_MEDIA* pMedia, const char* pszName, uint8_t** ppBuffer, uint32_t* pdwSize)
{
    if (pMedia == nullptr)
        return 0;
    UINT nAttributes = 0;
    ULONG dwSize = 0;
    if (card_entry_attributes(pMedia, pszName, &nAttributes, &dwSize) != FX_SUCCESS)
        return 0;
    // A directory or an empty file is refused before anything is opened or allocated.
    if ((nAttributes & FX_DIRECTORY) != 0 || dwSize == 0)
        return 0;
    FX_FILE file{};
    if (fx_file_open(pMedia, &file, pszName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return 0;
    uint8_t* pBuffer = new (std::nothrow) uint8_t[dwSize];
    ULONG dwActual = 0;
    // Starting from an error lets a failed allocation take the same path as a failed read, after
    // the file has been closed.
    UINT nStatus = FX_IO_ERROR;
    if (pBuffer != nullptr)
        nStatus = fx_file_read(&file, pBuffer, dwSize, &dwActual);
    fx_file_close(&file);
    // A short read counts as a failure too; deleting a null buffer does nothing.
    if (nStatus != FX_SUCCESS || dwActual != dwSize)
    {
        delete[] pBuffer;
        return 0;
    }
    *ppBuffer = pBuffer;
    *pdwSize = static_cast<uint32_t>(dwSize);
    return 1;
}

// The flash file's data in a new heap buffer: its size, or for a file with the data-length
// flag its second size.
int ReadFlashFile(const char* pszName, uint8_t** ppBuffer, uint32_t* pdwSize)
{
    tfshdr* pHeader = mon_tfsstat(pszName);
    if (pHeader == nullptr)
        return 0;
    const int32_t lSize =
        (tfshdr_flags(pHeader) & TFS_FLAG_DATALEN) != 0 ? tfshdr_info(pHeader) : tfshdr_size(pHeader);
    // The size is signed, so this must come before the casts below, which would turn a negative
    // value into a huge one.
    if (lSize <= 0)
        return 0;
    uint8_t* pBuffer = new (std::nothrow) uint8_t[static_cast<uint32_t>(lSize)];
    if (pBuffer == nullptr)
        return 0;
    // The copy must report exactly the expected size; anything else drops the buffer.
    if (mon_tfsopen_within(pszName, TFS_OPEN_COPY, pBuffer, static_cast<uint32_t>(lSize)) != lSize)
    {
        delete[] pBuffer;
        return 0;
    }
    *ppBuffer = pBuffer;
    *pdwSize = static_cast<uint32_t>(lSize);
    return 1;
}
} // namespace

COstrelFont::COstrelFont() : m_wBytesHigh(0), m_bOwnsData(0)
{
    memset(m_awGlyphOffsets, 0, sizeof m_awGlyphOffsets);
    memset(m_szFontName, 0, sizeof m_szFontName);
}

COstrelFont::~COstrelFont()
{
    Release();
}

void COstrelFont::Release()
{
    // Only a buffer read by LoadFont is freed; a built-in image is read-only memory that the font
    // merely points to.
    if (m_bOwnsData)
        delete[] m_pFileData;
    m_bOwnsData = 0;
    m_pFileData = nullptr;
    m_pFontHeader = nullptr;
    m_pGlyphData = nullptr;
    m_wBytesHigh = 0;
}

int COstrelFont::IsWholeFontFile(const uint8_t* pData, uint32_t dwSize)
{
    // The size is tested before the height byte is read, and it also keeps the subtraction below
    // from wrapping under zero.
    if (pData == nullptr || dwSize < FNT_GLYPHS_OFFSET || pData[FNT_HEIGHT_OFFSET] == 0)
        return 0;
    uint32_t dwGlyphBytes = 0;
    for (uint32_t c = 0; c < FNT_GLYPH_COUNT; ++c)
        dwGlyphBytes += pData[FNT_SIZES_OFFSET + c];
    // The glyph sizes must fit in what follows the tables; extra bytes at the end are accepted.
    return dwGlyphBytes <= dwSize - FNT_GLYPHS_OFFSET ? 1 : 0;
}

int COstrelFont::LoadInternalFont(const uint8_t* pImage, const char* pszFontName, uint32_t dwSize)
{
    // Checked before Release, so a refused image leaves the font already held as it was.
    if (!IsWholeFontFile(pImage, dwSize))
        return 0;
    Release();
    m_pFileData = pImage;
    m_pFontHeader = pImage + FNT_HEADER_OFFSET;
    m_pGlyphData = pImage + FNT_GLYPHS_OFFSET;
    // Rows are rounded up to whole bytes: a height of 8 gives 1 byte per column, 9 gives 2.
    m_wBytesHigh = static_cast<uint16_t>((pImage[FNT_HEIGHT_OFFSET] + 7u) / 8u);
    m_awGlyphOffsets[0] = 0;
    // Each offset is the sum of the sizes before it: sizes 10, 6 and 4 give offsets 0, 10, 16 and
    // 20. The table therefore needs one entry more than there are glyphs.
    for (uint32_t c = 0; c < FNT_GLYPH_COUNT; ++c)
        m_awGlyphOffsets[c + 1] = static_cast<uint16_t>(m_awGlyphOffsets[c] + pImage[FNT_SIZES_OFFSET + c]);
    memset(m_szFontName, 0, sizeof m_szFontName);
    // Copying one byte less than the cleared field keeps the name terminated, however long it is.
    if (pszFontName != nullptr)
        strncpy(m_szFontName, pszFontName, FONT_NAME_SIZE - 1);
    return 1;
}

int COstrelFont::LoadFont(const char* pszFileName, const char* pszFontName, CFontFileServices* pFiles)
{
    if (pszFileName == nullptr || pszFileName[0] == '\0')
        return 0;
    CFontFileServices& files = pFiles != nullptr ? *pFiles : CFontFileServices::Default();
    uint8_t* pBuffer = nullptr;
    uint32_t dwSize = 0;
    // The source is chosen once: a file missing from a ready card is not looked for in the flash.
    // On success the buffer belongs to this method until the font takes it.
    const int nRead = files.CardReady() ? ReadCardFile(files.CardMedia(), pszFileName, &pBuffer, &dwSize)
                                        : ReadFlashFile(pszFileName, &pBuffer, &dwSize);
    if (!nRead)
        return 0;
    // A file with no height or shorter than its glyph table is refused as if it were missing.
    if (!IsWholeFontFile(pBuffer, dwSize))
    {
        delete[] pBuffer;
        return 0;
    }
    // The description and the name end inside their fields, whatever the file holds.
    pBuffer[FNT_DESC_OFFSET + FNT_DESC_SIZE - 1] = 0;
    pBuffer[FNT_HEADER_OFFSET + FNT_NAME_SIZE - 1] = 0;
    LoadInternalFont(pBuffer, pszFontName, dwSize);
    // Must follow LoadInternalFont, whose Release clears the flag. From here on the font frees the
    // buffer.
    m_bOwnsData = 1;
    return 1;
}

uint8_t COstrelFont::GetFontWidth(uint8_t c) const
{
    // Also guards the division below against an empty font, whose column height is 0.
    if (m_pFileData == nullptr || m_wBytesHigh == 0)
        return 0;
    // A glyph's size is its columns times the bytes per column, so 24 bytes at 2 per column are 12
    // pixels wide.
    return static_cast<uint8_t>(m_pFileData[FNT_SIZES_OFFSET + c] / m_wBytesHigh);
}

uint8_t COstrelFont::GetFontSize(uint8_t c) const
{
    return m_pFileData != nullptr ? m_pFileData[FNT_SIZES_OFFSET + c] : 0;
}

const uint8_t* COstrelFont::GetFont(uint8_t c) const
{
    // A glyph of size 0 still gives a non-null pointer, so the number of bytes to read has to come
    // from GetFontSize.
    return m_pGlyphData != nullptr ? m_pGlyphData + m_awGlyphOffsets[c] : nullptr;
}

int COstrelFont::GetPixel(uint8_t c, int x, int y) const
{
    // An empty font has width 0, so this also returns before GetFont's null pointer could be read.
    if (x < 0 || y < 0 || x >= GetFontWidth(c) || y >= GetFontHeight())
        return 0;
    // Glyphs are stored column by column, with the top pixel in the lowest bit. At 2 bytes per
    // column, x = 3 and y = 10 read byte 3 * 2 + 1 = 7, bit 2.
    const uint8_t byBits = GetFont(c)[x * m_wBytesHigh + y / 8];
    return (byBits >> (y % 8)) & 1;
}

uint8_t COstrelFont::GetMaxGlyphWidth(OFONT kind) const
{
    uint8_t byMax = 0;
    // Codes below 32 are left out, so a wide glyph there does not affect the result.
    for (uint32_t c = 32; c < FNT_GLYPH_COUNT; ++c)
    {
        const bool bDigit = c >= '0' && c <= '9';
        if (kind == OFONT_DIGITS && !bDigit)
            continue;
        // Non-digits stop at 126, while a kind that is neither digits nor non-digits takes every
        // glyph from 32 up.
        if (kind == OFONT_NONDIGITS && (bDigit || c > 126))
            continue;
        const uint8_t byWidth = GetFontWidth(static_cast<uint8_t>(c));
        if (byWidth > byMax)
            byMax = byWidth;
    }
    return byMax;
}

const char* COstrelFont::GetFontDesc() const
{
    // The text lies inside the font's data, so the pointer holds only until the font is released
    // or loaded again.
    return m_pFileData != nullptr ? reinterpret_cast<const char*>(m_pFileData + FNT_DESC_OFFSET) : "";
}
