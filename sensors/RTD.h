// The real-time-data buffer: 20,000 characters that data feeders write at offsets and messages
// show by offset. Writes go to a working copy; immediate writes also to the shown copy, and a
// deferred write becomes visible when the display brings the shown copy up to date.
#pragma once

#include <cstdint>

#define RTD_BUFFER_SIZE 20000u

class CRTD
{
  public:
    CRTD();
    virtual ~CRTD();

    // 1 written, 0 refused (the stretch does not lie inside the buffer).
    int Write(uint16_t wOffset, const uint8_t* pData, uint16_t wLength, bool bImmediate);
    int WriteAll(uint16_t wOffset, char cFill, uint16_t wLength, bool bImmediate);
    // A pointer into the shown buffer, null at 20,000 or beyond.
    const uint8_t* Read(uint16_t wOffset);
    // Copies the working buffer over the shown one when it was written.
    void UpdateRTD();
    uint8_t* GetFilePointer() { return m_pDisplayed; }

  private:
    static bool Inside(uint32_t dwOffset, uint32_t dwLength)
    {
        return dwOffset < RTD_BUFFER_SIZE && dwOffset + dwLength <= RTD_BUFFER_SIZE;
    }

    uint8_t* m_pDisplayed;
    uint8_t* m_pWorking;
    uint8_t m_bDirty;
};
