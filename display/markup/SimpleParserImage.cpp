// Images inside messages: the image section after the message text (descriptor and data,
// packed depths, zlib), its look-up by id into the frame's image slots, and ".OGR" graphics.
// Every length, count and size read from a message is checked against the data and the slot:
// a record that does not fit is not loaded, and the frame or window has no picture.
#include "SimpleParser.h"

#include "ppc405.h"
#include "parser_values.h"

#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{
// Graphics are display-sized bit planes; anything larger is not one.
const int32_t MAX_GRAPHIC_FILE = static_cast<int32_t>(SimpleParser::TEXT_BUFFER_SIZE);

// Bytes per pixel of a depth in a slot; packed depths unpack to one byte each.
uint32_t SlotBytesPerPixel(int32_t lBits)
{
    // Depths 1 to 8 take one byte per pixel, 9 to 16 two and 17 to 24 three; for instance 12 bits
    // give (12 + 7) / 8 = 2.
    return lBits <= 3 ? 1u : static_cast<uint32_t>((lBits + 7) / 8);
}

// Whether a record describes a picture that a slot can hold.
bool IsLoadable(const SimpleParser::IMAGE_RECORD& record)
{
    // The 0xFFFF limits match the 16-bit size fields that FillImage casts to, and the tests
    // against negative values make the later casts to unsigned lossless. A size of 0 passes; a
    // missing "bc" leaves lBits at 0 and fails.
    return record.lHeight >= 0 && record.lHeight <= 0xFFFF && record.lWidth >= 0 && record.lWidth <= 0xFFFF &&
           record.lBits >= 1 && record.lBits <= 24 && record.lLength >= 0;
}

// Call this only after IsLoadable has passed, since a negative size would turn into a huge one.
// The product needs 64 bits: 65535 x 65535 at 3 bytes is 12884508675.
uint64_t PixelBytes(const SimpleParser::IMAGE_RECORD& record)
{
    return static_cast<uint64_t>(record.lWidth) * static_cast<uint64_t>(record.lHeight) *
           SlotBytesPerPixel(record.lBits);
}

// A descriptor ends at a ">" somewhere after a "/".
struct DESCRIPTOR_SCAN
{
    // Stays set once a "/" has been seen, so the "/" need not stand directly before the ">". A ">"
    // ahead of any "/" does not end the descriptor.
    bool bSlash = false;
    bool Step(char c)
    {
        if (c == '/')
            bSlash = true;
        return bSlash && c == '>';
    }
};

// The length of the descriptor at p in memory, read no further than pEnd and the longest
// descriptor; 0 when it does not end within them.
uint32_t DescriptorLength(const uint8_t* p, const uint8_t* pEnd)
{
    DESCRIPTOR_SCAN scan;
    for (uint32_t n = 0; p + n < pEnd && n < SimpleParser::MAX_DESCRIPTOR; n++)
    {
        // The length counts the ">" itself, so p plus the result is the first data byte.
        if (scan.Step(static_cast<char>(p[n])))
            return n + 1;
    }
    return 0;
}

// zlib's uncompress into at most dwDestSize bytes; 1 on success.
int Inflate(uint8_t* pDest, uint32_t dwDestSize, const uint8_t* pSource, uint32_t dwLength, uint32_t* pdwOut)
{
    if (pDest == nullptr || pSource == nullptr)
        return 0;
    // uncompress takes the capacity in destLen and returns the size produced there. A stream that
    // needs more room than dwDestSize is an error, so no partial picture counts as success, and
    // *pdwOut is then left as it was.
    uLongf destLen = dwDestSize;
    if (uncompress(pDest, &destLen, pSource, dwLength) != Z_OK)
        return 0;
    *pdwOut = static_cast<uint32_t>(destLen);
    return 1;
}

// Unpacks in place: the packed bytes at the start of the buffer become one byte per pixel.
void UnpackInPlace(uint8_t* pBuffer, uint32_t dwLength, uint8_t byBits)
{
    uint32_t dwPerByte = byBits == 1 ? 8 : byBits == 2 ? 4 : 2;
    // Runs from the last byte to the first because output grows: byte i lands at i * dwPerByte, at
    // or behind i, so packed bytes not yet read are never overwritten. The caller must have
    // checked that the buffer holds dwLength * dwPerByte bytes.
    for (uint32_t i = dwLength; i-- > 0;)
    {
        // The copy is needed because for i = 0 the output overwrites the packed byte itself.
        uint8_t byPacked = pBuffer[i];
        for (uint32_t k = dwPerByte; k-- > 0;)
        {
            // The leftmost pixel sits in the high bits. With 2 bits, 0xE4 becomes 3, 2, 1, 0
            // through shifts 6, 4, 2, 0. With 3 bits each half byte holds one pixel and its top
            // bit is ignored: 0x53 becomes 5, 3.
            uint32_t dwShift = byBits == 3 ? (k == 0 ? 4 : 0) : (dwPerByte - 1 - k) * byBits;
            pBuffer[i * dwPerByte + k] = static_cast<uint8_t>((byPacked >> dwShift) & ((1u << byBits) - 1));
        }
    }
}
} // namespace

// --- Descriptors ------------------------------------------------------------------------------

int SimpleParser::ParseImageDescriptor(const char* pText, uint32_t dwLength, IMAGE_RECORD* pRecord)
{
    // Attributes that the descriptor lacks stay 0 or empty. The result 1 only says that the text
    // is an IM tag; whether its values are usable is for the caller to check.
    memset(pRecord, 0, sizeof(*pRecord));
    const char* p = pText;
    const char* pEnd = pText + dwLength;
    if (!FindChar(p, pEnd, '<') || !RemoveChar(p, pEnd, ' '))
        return 0;
    if (pEnd - p < 2 || p[0] != 'I' || p[1] != 'M')
        return 0;
    p += 2;
    // The loop steps p itself only when no attribute matches, which skips unknown text one
    // character at a time. On a match it depends on GetAttribute to have moved p on. When an
    // attribute is repeated, the last one wins.
    for (RemoveChar(p, pEnd, ' '); p < pEnd && *p != '>';)
    {
        const char* v;
        if ((v = GetAttribute(p, pEnd, "h")) != nullptr)
            pRecord->lHeight = value_to_int(v, pEnd);
        else if ((v = GetAttribute(p, pEnd, "w")) != nullptr)
            pRecord->lWidth = value_to_int(v, pEnd);
        else if ((v = GetAttribute(p, pEnd, "bc")) != nullptr)
            pRecord->lBits = value_to_int(v, pEnd);
        else if ((v = GetAttribute(p, pEnd, "opt")) != nullptr)
        {
            pRecord->lOptions = value_to_int(v, pEnd);
            // Tells an absent "opt" from opt="0", as lOptions is 0 in both cases; ProcessImages
            // writes the attribute back only when it was there.
            pRecord->bHasOptions = 1;
        }
        else if ((v = GetAttribute(p, pEnd, "id")) != nullptr)
            value_copy(pRecord->szId, sizeof(pRecord->szId), v, pEnd);
        else if ((v = GetAttribute(p, pEnd, "len")) != nullptr)
            pRecord->lLength = value_to_int(v, pEnd);
        else
            p++;
    }
    return 1;
}

// Takes over the descriptor's values only: no pixels are loaded and m_bEmpty is not changed. The
// result is 1 even when the text is no image tag, in which case pImage stays as it was.
int SimpleParser::ImageTagHandler(CImage* pImage, const char* pText, uint32_t dwLength)
{
    IMAGE_RECORD record;
    if (pImage == nullptr || !ParseImageDescriptor(pText, dwLength, &record))
        return 1;
    pImage->m_wHeight = clamp_u16(record.lHeight);
    pImage->m_wWidth = clamp_u16(record.lWidth);
    pImage->m_byBitsPerPixel = clamp_u8(record.lBits);
    pImage->m_byBytesPerPixel = static_cast<uint8_t>((pImage->m_byBitsPerPixel + 7) / 8);
    pImage->m_byOptions = clamp_u8(record.lOptions);
    memset(pImage->m_szId, 0, sizeof(pImage->m_szId));
    // One byte less than the field is copied, so the zero from the memset stays as terminator.
    memcpy(pImage->m_szId, record.szId, sizeof(pImage->m_szId) - 1);
    pImage->m_dwDataSize = record.lLength > 0 ? static_cast<uint32_t>(record.lLength) : 0;
    return 1;
}

// Call this once the pixels are in the slot and the record has passed IsLoadable, which keeps the
// casts below from cutting off anything. dwSize is the decoded size, not the record's "len".
void SimpleParser::FillImage(CImage* pImage, const IMAGE_RECORD& record, uint32_t dwSize)
{
    pImage->m_byBitsPerPixel = static_cast<uint8_t>(record.lBits);
    pImage->m_byBytesPerPixel = static_cast<uint8_t>(SlotBytesPerPixel(record.lBits));
    pImage->m_wWidth = static_cast<uint16_t>(record.lWidth);
    pImage->m_wHeight = static_cast<uint16_t>(record.lHeight);
    pImage->m_byOptions = clamp_u8(record.lOptions);
    memset(pImage->m_szId, 0, sizeof(pImage->m_szId));
    memcpy(pImage->m_szId, record.szId, sizeof(pImage->m_szId) - 1);
    pImage->m_dwDataSize = dwSize;
    // From here on FindImage can find the slot by its id, so it is marked as filled last.
    pImage->m_bEmpty = 0;
}

// --- Unpacking --------------------------------------------------------------------------------

int SimpleParser::UncompressNoShaded(const uint8_t* pSource, uint32_t dwLength, uint8_t* pDest,
                                     uint32_t dwDestSize, uint32_t* pdwUnpacked, uint8_t byBits)
{
    // For other depths this succeeds without writing anything, not even *pdwUnpacked, so a caller
    // must give that variable a value beforehand.
    if (byBits == 0 || byBits > 3)
        return 1;
    uint32_t dwPerByte = byBits == 1 ? 8 : byBits == 2 ? 4 : 2;
    // In 32 bits the product could wrap and slip past the size check: 0x20000000 bytes at 8 pixels
    // each would come out as 0.
    uint64_t qwUnpacked = static_cast<uint64_t>(dwLength) * dwPerByte;
    if (qwUnpacked > dwDestSize || (dwLength != 0 && (pSource == nullptr || pDest == nullptr)))
        return 0;
    uint8_t* pOut = pDest;
    for (uint32_t i = 0; i < dwLength; i++)
    {
        uint8_t byPacked = pSource[i];
        if (byBits == 1)
        {
            // The highest bit is the first pixel: 0xA0 gives 1, 0, 1 and five zeros. The 2-bit
            // case keeps the same order, so 0x1B gives 0, 1, 2, 3.
            for (int shift = 7; shift >= 0; shift--)
                *pOut++ = static_cast<uint8_t>((byPacked >> shift) & 1);
        }
        else if (byBits == 2)
        {
            for (int shift = 6; shift >= 0; shift -= 2)
                *pOut++ = static_cast<uint8_t>((byPacked >> shift) & 3);
        }
        else
        {
            *pOut++ = static_cast<uint8_t>((byPacked >> 4) & 7);
            *pOut++ = static_cast<uint8_t>(byPacked & 7);
        }
    }
    if (pdwUnpacked != nullptr)
        *pdwUnpacked = static_cast<uint32_t>(qwUnpacked);
    return 1;
}

// Rewrites a whole image section so that its data is neither compressed nor packed. *pdwLength is
// the source size on entry and the size written on success; on failure it is unchanged, though
// pDest may be partly written. The output can outgrow the input, so the two buffers must not
// overlap.
int SimpleParser::ProcessImages(uint32_t* pdwLength, const uint8_t* pSource, uint8_t* pDest,
                                uint32_t dwDestSize)
{
    if (pdwLength == nullptr || pSource == nullptr || pDest == nullptr)
        return 0;
    const uint8_t* p = pSource;
    const uint8_t* pEnd = pSource + *pdwLength;
    uint32_t dwWritten = 0;
    while (p < pEnd)
    {
        ppcPreemptionPoint();
        // The next descriptor; nothing but the end of the section may follow the last record.
        const uint32_t n = DescriptorLength(p, pEnd);
        // Not an error: the records written so far stand, and the bytes from here on are dropped.
        if (n == 0)
            break;
        IMAGE_RECORD record;
        if (!ParseImageDescriptor(reinterpret_cast<const char*>(p), n, &record) || !IsLoadable(record))
            return 0;
        // Stricter than IsLoadable, which admits up to 24 bits. One such record fails the whole
        // section.
        if (record.lBits > 5)
            return 0;
        const uint8_t* pData = p + n;
        // Comparing with the bytes left, rather than adding the length to pData, avoids forming a
        // pointer beyond the buffer.
        if (record.lLength > pEnd - pData)
            return 0;
        uint32_t dwLength = static_cast<uint32_t>(record.lLength);

        // Plain data goes behind room for the new descriptor, is unpacked there, then moved up.
        if (dwDestSize - dwWritten < MAX_DESCRIPTOR + 1)
            return 0;
        uint8_t* pRegion = pDest + dwWritten + MAX_DESCRIPTOR + 1;
        uint32_t dwRoom = dwDestSize - dwWritten - (MAX_DESCRIPTOR + 1);
        uint32_t dwPlain = 0;
        // Only the value 1 means zlib data; any other option is copied as it is.
        if (record.lOptions == 1)
        {
            if (!Inflate(pRegion, dwRoom, pData, dwLength, &dwPlain))
                return 0;
        }
        else
        {
            if (dwLength > dwRoom)
                return 0;
            memcpy(pRegion, pData, dwLength);
            dwPlain = dwLength;
        }
        uint32_t dwUnpacked = dwPlain;
        if (record.lBits <= 3)
        {
            // The room must hold the unpacked size, not just the plain one: 100 bytes at 2 bits
            // need 400. This check is what allows UnpackInPlace to write without checks of its
            // own.
            uint64_t qwUnpacked = static_cast<uint64_t>(dwPlain) * (record.lBits == 1   ? 8
                                                                    : record.lBits == 2 ? 4
                                                                                        : 2);
            if (qwUnpacked > dwRoom)
                return 0;
            UnpackInPlace(pRegion, dwPlain, static_cast<uint8_t>(record.lBits));
            dwUnpacked = static_cast<uint32_t>(qwUnpacked);
        }
        char szDescriptor[MAX_DESCRIPTOR + 32];
        int nDescriptor;
        // "len" becomes the unpacked size and "opt" becomes 0, as the data is no longer
        // compressed, while "bc" keeps the record's depth.
        if (record.bHasOptions)
            nDescriptor =
                snprintf(szDescriptor, sizeof(szDescriptor),
                         "<IM h=\"%i\" w=\"%i\" bc=\"%i\" opt=\"%i\" id=\"%s\" len=\"%i\"/>", record.lHeight,
                         record.lWidth, record.lBits, 0, record.szId, static_cast<int>(dwUnpacked));
        else
            nDescriptor = snprintf(szDescriptor, sizeof(szDescriptor),
                                   "<IM h=\"%i\" w=\"%i\" bc=\"%i\" id=\"%s\" len=\"%i\"/>", record.lHeight,
                                   record.lWidth, record.lBits, record.szId, static_cast<int>(dwUnpacked));
        // snprintf returns the length it wanted, even if it had to cut the text. The buffer is
        // larger than this limit, so a length that passes was written in full; it also fits the
        // gap left before pRegion.
        if (nDescriptor < 0 || static_cast<uint32_t>(nDescriptor) > MAX_DESCRIPTOR + 1)
            return 0;
        memcpy(pDest + dwWritten, szDescriptor, static_cast<uint32_t>(nDescriptor));
        // Source and target can overlap, hence memmove. The descriptor is no longer than the gap,
        // so the data moves down or stays in place, and the string's terminating zero is not kept.
        memmove(pDest + dwWritten + nDescriptor, pRegion, dwUnpacked);
        dwWritten += static_cast<uint32_t>(nDescriptor) + dwUnpacked;
        p = pData + dwLength;
    }
    *pdwLength = dwWritten;
    return 1;
}

// --- Look-up ----------------------------------------------------------------------------------

CImage* SimpleParser::FindImage(const char* pszId)
{
    if (pszId == nullptr)
        return nullptr;
    return FindImage(pszId, pszId + strlen(pszId));
}

// With m_bControlCode set, slot 0 alone is used and filled from an ".OGR" graphic. Otherwise the
// loaded slots are searched first, and an unknown id is loaded from the message's image section
// into the next free slot.
CImage* SimpleParser::FindImage(const char* pId, const char* pEnd)
{
    char szId[ID_SIZE];
    // The id between pId and pEnd need not be zero-terminated, but strcmp and the loaders need a
    // string.
    value_copy(szId, sizeof(szId), pId, pEnd);
    CImage* pImages = m_Message.m_Frame.m_Images;

    // An image read in this pass (or tried and not found) is news to the display.
    if (m_bControlCode)
    {
        if (strcmp(pImages[0].m_szId, szId) != 0)
        {
            m_bPassVaries = 1;
            LoadImage(szId);
        }
        return &pImages[0];
    }

    for (uint32_t i = 0; i < CFrame::MAX_IMAGES; i++)
    {
        if (!pImages[i].m_bEmpty && strcmp(pImages[i].m_szId, szId) == 0)
            return &pImages[i];
    }
    m_bPassVaries = 1;
    // Slots are not recycled here: once all are taken, a further id gets no picture.
    if (m_dwImageCount >= CFrame::MAX_IMAGES)
        return nullptr;
    CImage* pImage = &pImages[m_dwImageCount];
    if (!LoadImages(szId, pImage))
        return nullptr;
    // Counted only after a successful load, so a slot whose load failed is used again for the next
    // id.
    m_dwImageCount++;
    return pImage;
}

int SimpleParser::LoadImages(const char* pszId, CImage* pImage)
{
    // Both loaders read m_pData and m_dwBufferSize afterwards, so Reset has to leave the slot's
    // pixel buffer attached.
    pImage->Reset();
    return m_bFromFile ? LoadFileXImage(pszId, pImage) : LoadBinaryImage(pszId, pImage);
}

// --- Image section in memory (flash message, or a flash message copied into the buffer) -------

int SimpleParser::NextBinaryRecord(IMAGE_RECORD* pRecord, const uint8_t** ppData)
{
    // Only looks at the record under the cursor. The caller has to move m_pImageRead past the
    // data, or the same record comes back.
    const uint8_t* p = m_pImageRead;
    if (p == nullptr || p < m_pImageSection || p >= m_pImageEnd)
        return 0;
    const uint32_t n = DescriptorLength(p, m_pImageEnd);
    if (n == 0 || !ParseImageDescriptor(reinterpret_cast<const char*>(p), n, pRecord))
        return 0;
    // A length that runs past the section is a damaged record: the search stops here.
    if (pRecord->lLength < 0 || pRecord->lLength > m_pImageEnd - (p + n))
        return 0;
    *ppData = p + n;
    return 1;
}

int SimpleParser::LoadBinaryImage(const char* pszId, CImage* pImage)
{
    // A message read in place whose file was replaced or deleted meanwhile: its bytes are no
    // longer the file's to read, and the message stops after this window.
    if (m_FlashHold.pHeader != nullptr && m_pServices->FlashHeld(&m_FlashHold) == 0)
    {
        // With the section pointers cleared, this and later look-ups in memory fail at the test
        // below, and the emptied hold is not checked again.
        m_pImageRead = m_pImageEnd = m_pImageSection = nullptr;
        m_FlashHold = FLASH_HOLD{};
        m_bImageFailed = 1;
    }
    if (m_pImageSection == nullptr)
        return 0;
    // The first pass goes from the cursor to the end, the second from the start. With records A,
    // B, C and the cursor behind B, a search for A reads C, wraps and then finds A; ids asked for
    // in file order need no wrap.
    for (int nPass = 0; nPass < 2; nPass++)
    {
        IMAGE_RECORD record;
        const uint8_t* pData = nullptr;
        while (NextBinaryRecord(&record, &pData))
        {
            // Moved before decoding, so the next search starts behind this record even if it
            // cannot be decoded.
            m_pImageRead = pData + record.lLength;
            if (strcmp(record.szId, pszId) == 0)
                return DecodeBinaryImage(pImage, record, pData);
        }
        m_pImageRead = m_pImageSection;
    }
    return 0;
}

int SimpleParser::DecodeBinaryImage(CImage* pImage, const IMAGE_RECORD& record, const uint8_t* pData)
{
    // A slot without a buffer counts as capacity 0, which leaves only pictures without pixels to
    // pass the next check.
    uint32_t dwCapacity = pImage->m_pData != nullptr ? pImage->m_dwBufferSize : 0;
    if (!IsLoadable(record) || PixelBytes(record) > dwCapacity)
        return 0;
    uint32_t dwLength = static_cast<uint32_t>(record.lLength);
    uint32_t dwSize = 0;
    if (record.lBits <= 3)
    {
        const uint8_t* pPacked = pData;
        uint32_t dwPacked = dwLength;
        if (record.lOptions == 1)
        {
            // Two steps need two buffers: the packed bytes are inflated into the image area and
            // unpacked from there into the slot.
            if (!Inflate(m_pImageArea, m_dwImageAreaSize, pData, dwLength, &dwPacked))
                return 0;
            pPacked = m_pImageArea;
        }
        if (!UncompressNoShaded(pPacked, dwPacked, pImage->m_pData, dwCapacity, &dwSize,
                                static_cast<uint8_t>(record.lBits)))
            return 0;
    }
    else if (record.lOptions == 1)
    {
        if (!Inflate(pImage->m_pData, dwCapacity, pData, dwLength, &dwSize))
            return 0;
    }
    else
    {
        if (dwLength > dwCapacity)
            return 0;
        // A picture without pixels can get here with a null buffer, and memcpy must not be given a
        // null pointer even for 0 bytes.
        if (dwLength != 0)
            memcpy(pImage->m_pData, pData, dwLength);
        dwSize = dwLength;
    }
    // Too little data is refused, surplus is accepted, because packed bytes are filled up: a 1-bit
    // picture of 10 x 1 takes 2 bytes and unpacks to 16.
    if (dwSize < PixelBytes(record))
        return 0;
    FillImage(pImage, record, dwSize);
    return 1;
}

// --- Image section in the SD-card file --------------------------------------------------------

int SimpleParser::ReadFile(uint8_t* pBuffer, uint32_t dwSize)
{
    if (dwSize == 0)
        return 1;
    if (m_pFile == nullptr || pBuffer == nullptr)
        return 0;
    uint32_t dwActual = 0;
    uint32_t dwStatus = m_pServices->FileRead(m_pFile, pBuffer, dwSize, &dwActual);
    if (dwActual > dwSize)
        dwActual = dwSize;
    // Counts a short read too, so that m_dwFileOffset keeps matching the file position. Later
    // seeks are computed from it, so reads and seeks must go through ReadFile and SeekFile.
    m_dwFileOffset += dwActual;
    return dwStatus == 0 && dwActual == dwSize;
}

// Returns 0 on success and nonzero on failure, the reverse of ReadFile. The tracked offset changes
// only when the seek worked.
int SimpleParser::SeekFile(uint32_t dwOffset)
{
    if (m_pFile == nullptr)
        return 1;
    uint32_t dwStatus = m_pServices->FileSeek(m_pFile, dwOffset);
    if (dwStatus == 0)
        m_dwFileOffset = dwOffset;
    return static_cast<int>(dwStatus);
}

// Returns 1 for a record, 0 when a read fails or the file ends, and -1 for text that is no valid
// descriptor.
int SimpleParser::ReadFileDescriptor(IMAGE_RECORD* pRecord)
{
    char szDescriptor[MAX_DESCRIPTOR];
    DESCRIPTOR_SCAN scan;
    // Reading single bytes leaves the file exactly behind the ">", where the image data begins.
    for (uint32_t n = 0; n < MAX_DESCRIPTOR; n++)
    {
        uint8_t byChar = 0;
        if (!ReadFile(&byChar, 1))
            return 0;
        szDescriptor[n] = static_cast<char>(byChar);
        if (scan.Step(szDescriptor[n]))
        {
            if (!ParseImageDescriptor(szDescriptor, n + 1, pRecord) || pRecord->lLength < 0)
                return -1;
            return 1;
        }
    }
    return -1;
}

int SimpleParser::LoadFileXImage(const char* pszId, CImage* pImage)
{
    if (m_pFile == nullptr)
        return 0;
    // Same wrap-around search as LoadBinaryImage, with the file position as cursor.
    for (int nPass = 0; nPass < 2; nPass++)
    {
        IMAGE_RECORD record;
        while (ReadFileDescriptor(&record) == 1)
        {
            if (strcmp(record.szId, pszId) == 0)
                return ReadFileImage(pImage, record);
            uint64_t qwNext = static_cast<uint64_t>(m_dwFileOffset) + static_cast<uint32_t>(record.lLength);
            // Leaves only this pass; the search then goes on from the start of the section. The
            // 64-bit sum catches a length that would wrap the 32-bit offset.
            if (qwNext > UINT32_MAX || SeekFile(static_cast<uint32_t>(qwNext)) != 0)
                break;
        }
        if (SeekFile(m_dwImageSectionOffset) != 0)
            return 0;
    }
    return 0;
}

int SimpleParser::ReadFileImage(CImage* pImage, const IMAGE_RECORD& record)
{
    // Computed before any read, because ReadFile moves m_dwFileOffset.
    uint64_t qwEnd = static_cast<uint64_t>(m_dwFileOffset) + static_cast<uint32_t>(record.lLength);
    uint32_t dwCapacity = pImage->m_pData != nullptr ? pImage->m_dwBufferSize : 0;
    uint32_t dwLength = static_cast<uint32_t>(record.lLength);
    uint32_t dwSize = 0;
    bool bDecoded = false;

    if (IsLoadable(record) && PixelBytes(record) <= dwCapacity)
    {
        uint8_t byBits = static_cast<uint8_t>(record.lBits);
        if (record.lBits <= 3 && record.lOptions == 1)
        {
            // Packed and compressed: read into the slot, inflate into the area, unpack back.
            uint32_t dwPacked = 0;
            // The slot first serves as scratch space for the compressed bytes, since the image
            // area is needed for the inflated ones; so the compressed length must fit the slot as
            // well. The && chain stops at the first step that fails.
            bDecoded =
                dwLength <= dwCapacity && ReadFile(pImage->m_pData, dwLength) &&
                Inflate(m_pImageArea, m_dwImageAreaSize, pImage->m_pData, dwLength, &dwPacked) &&
                UncompressNoShaded(m_pImageArea, dwPacked, pImage->m_pData, dwCapacity, &dwSize, byBits);
        }
        else if (record.lBits <= 3)
        {
            // The packed bytes go through the image area because unpacking straight from the slot
            // into itself would overwrite input not yet read.
            bDecoded =
                m_pImageArea != nullptr && dwLength <= m_dwImageAreaSize &&
                ReadFile(m_pImageArea, dwLength) &&
                UncompressNoShaded(m_pImageArea, dwLength, pImage->m_pData, dwCapacity, &dwSize, byBits);
        }
        else if (record.lOptions == 1)
        {
            bDecoded = m_pImageArea != nullptr && dwLength <= m_dwImageAreaSize &&
                       ReadFile(m_pImageArea, dwLength) &&
                       Inflate(pImage->m_pData, dwCapacity, m_pImageArea, dwLength, &dwSize);
        }
        else if (dwLength <= dwCapacity)
        {
            if (ReadFile(pImage->m_pData, dwLength))
            {
                dwSize = dwLength;
                bDecoded = true;
            }
            else
            {
                // The message file cannot be read: the message stops after this window.
                m_bImageFailed = 1;
            }
        }
    }
    // The next search starts behind this record whatever became of it.
    if (qwEnd <= UINT32_MAX && m_dwFileOffset != qwEnd)
        SeekFile(static_cast<uint32_t>(qwEnd));
    if (!bDecoded || dwSize < PixelBytes(record))
        return 0;
    FillImage(pImage, record, dwSize);
    return 1;
}

// --- ".OGR" graphics in flash -----------------------------------------------------------------

int SimpleParser::LoadImage(const char* pszId)
{
    // The 8 extra bytes hold ".OGR" and leave a full-length id uncut.
    char szName[ID_SIZE + 8];
    snprintf(szName, sizeof(szName), "%s.OGR", pszId);
    const tfshdr* pHeader = m_pServices->FlashStat(szName);
    if (pHeader == nullptr)
        return 0;
    PARSER_FLASH_FILE flash;
    memset(&flash, 0, sizeof(flash));
    if (!m_pServices->FlashFile(pHeader, &flash))
        return 0;
    int32_t lLength = (flash.dwFlags & PARSER_FLASH_DATALEN) != 0 ? flash.lSecondSize : flash.lSize;
    int nWidth = GetWidth();
    int nHeight = GetHeight();
    if (lLength < 0 || lLength > MAX_GRAPHIC_FILE || nWidth <= 0 || nHeight <= 0 || nWidth > 0xFFFF ||
        nHeight > 0xFFFF)
        return 0;
    // The graphic's size is not taken from the file but from GetWidth and GetHeight, and the
    // target is always slot 0.
    CImage& image = m_Message.m_Frame.m_Images[0];
    uint64_t qwPixels = static_cast<uint64_t>(nWidth) * static_cast<uint64_t>(nHeight);
    if (image.m_pData == nullptr || qwPixels > image.m_dwBufferSize)
        return 0;

    uint32_t dwLength = static_cast<uint32_t>(lLength);
    // A length of 0 still gets a one-byte buffer.
    uint8_t* pFile = new (std::nothrow) uint8_t[dwLength != 0 ? dwLength : 1];
    if (pFile == nullptr)
        return 0;
    // The file may have changed since its header was read: only a copy that fits is used.
    const int nCopied = m_pServices->FlashCopy(szName, pFile, dwLength);
    if (nCopied < 0)
    {
        delete[] pFile;
        return 0;
    }
    // From here on the count really copied bounds the reads in PlaneByte, so FlashCopy must not
    // report more than the size it was given.
    dwLength = static_cast<uint32_t>(nCopied);

    // Bit planes of 8-row bands; in a band, byte k is column W - 1 - k, bit 0 the top row.
    uint32_t W = static_cast<uint32_t>(nWidth);
    uint32_t H = static_cast<uint32_t>(nHeight);
    uint64_t qwPlane = static_cast<uint64_t>(W) * (H / 8);
    // Bytes past the end read as 0, so a file with fewer planes gives pixels whose upper bits are
    // 0.
    auto PlaneByte = [&](uint64_t qwOffset) -> uint8_t { return qwOffset < dwLength ? pFile[qwOffset] : 0; };
    for (uint32_t x = 0; x < W; x++)
    {
        ppcPreemptionPoint();
        uint8_t byPlane1 = 0, byPlane2 = 0, byPlane3 = 0;
        for (uint32_t y = 0; y < H; y++)
        {
            if (y % 8 == 0)
            {
                // With W = 240 and H = 64 a plane has 1920 bytes. Pixel x = 0, y = 10 lies in band
                // 1, so k = 240 + 239 = 479, and the planes are read at 479, 2399 and 4319; its
                // row is bit 2.
                uint64_t k = static_cast<uint64_t>(y / 8) * W + (W - 1 - x);
                byPlane1 = PlaneByte(k);
                byPlane2 = dwLength > qwPlane ? PlaneByte(qwPlane + k) : 0;
                byPlane3 = dwLength > 2 * qwPlane ? PlaneByte(2 * qwPlane + k) : 0;
            }
            // Each plane gives one bit of the pixel, the first plane the lowest: bits 1, 0, 1 make
            // 5.
            image.m_pData[x + y * W] =
                static_cast<uint8_t>((byPlane1 & 1) | ((byPlane2 & 1) << 1) | ((byPlane3 & 1) << 2));
            // Brings the next row down to bit 0, so y has to rise one by one between the reloads
            // at every eighth row.
            byPlane1 >>= 1;
            byPlane2 >>= 1;
            byPlane3 >>= 1;
        }
    }
    delete[] pFile;

    memset(image.m_szId, 0, sizeof(image.m_szId));
    value_copy(image.m_szId, sizeof(image.m_szId), pszId, pszId + strlen(pszId));
    // The slot claims 3 bits whatever number of planes the file had.
    image.m_byBitsPerPixel = 3;
    image.m_byBytesPerPixel = 1;
    image.m_wWidth = static_cast<uint16_t>(W);
    image.m_wHeight = static_cast<uint16_t>(H);
    image.m_byOptions = 0;
    // Cannot overflow: both sides are at most 65535, and their product 4294836225 still fits 32
    // bits.
    image.m_dwDataSize = W * H;
    image.m_bEmpty = 0;
    return 1;
}
