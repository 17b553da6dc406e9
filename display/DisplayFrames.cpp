// The two frame banks, the step to the next frame (and to the next message after the last
// one), the reset of the windows' effect states, the text layer's refresh, and the sign
// sections cut out of the display image.
#include "Display.h"

#include "DisplayServices.h"

#include <cstring>

// The finished bank is copied into the other, which the next frame starts from.
void CDisplay::BankSwap()
{
    if (m_pBank1 == nullptr || m_pBank2 == nullptr)
        return;
    const uint32_t dwSize = FrameBytes();
    if (m_byBank == 1)
    {
        memcpy(m_pBank2, m_pBank1, dwSize);
        m_DisplayImage.m_pData = m_pBank2;
        m_byBank = 2;
    }
    else
    {
        memcpy(m_pBank1, m_pBank2, dwSize);
        m_DisplayImage.m_pData = m_pBank1;
        m_byBank = 1;
    }
}

void CDisplay::GetNextFrame()
{
    m_bPhaseDone = 1;
    m_byRunState = DISPLAY_RUN_ENTRY;
    ResetAllWindowStates(true);
    SetTextToRender(nullptr);
    Services().UpdateRTD();
    if (ParseNextFrame())
    {
        // A frame chosen by command keeps the number the command gave.
        if (!m_bFrameSelected)
        {
            m_dwFrameIndex++;
            SetFrameReady();
        }
        return;
    }

    // The end of the message: the next one (the same one again when it is the only one).
    m_dwFrameIndex = 0;
    if (tx_mutex_get(&m_LoadNextMutex, DISPLAY_LOAD_WAIT_TICKS) != TX_SUCCESS)
    {
        m_dwFrameIndex++;
        ParseNextFrame();
        SetFrameReady();
        return;
    }
    if (!LoadNextMessage())
    {
        m_byRunState = DISPLAY_RUN_LOAD;
        tx_mutex_put(&m_LoadNextMutex);
        return;
    }
    m_dwFrameIndex++;
    ParseNextFrame();
    SetFrameReady();
    tx_mutex_put(&m_LoadNextMutex);
}

void CDisplay::ResetAllWindowStates(bool bClearText)
{
    m_byWindowIndex = 0;
    m_bPastWindowLimit = 0;
    for (CWindowState& state : m_WindowStates)
        state.ResetWindowState(bClearText);
    m_FrameState.ResetWindowState(bClearText);
    m_bFrameEffectPending = 1;
    if (bClearText)
        ClearTextLayer();
}

void CDisplay::SetTextToRender(unsigned char* pbyTicks)
{
    if (pbyTicks != nullptr)
        *pbyTicks = 0;
    m_bTextTouched = 1;
    ClearTextLayer();
}

// Each section is cut out at its own depth into the section image and sent to its port. A
// section whose pixels would not fit the section image's buffer is not sent.
void CDisplay::MultiModeCopyToDualPort()
{
    for (int i = 0; i < m_StypeManager.m_nCount; i++)
    {
        const CStype* pEntry = m_StypeManager.GetEntry(i);
        if (pEntry == nullptr || pEntry->m_nHeight <= 0 || pEntry->m_nWidth <= 0)
            continue;
        const uint8_t byBpp = pEntry->m_byBitsPerPixel;
        const uint8_t byBytes = static_cast<uint8_t>(byBpp / 8 + (byBpp % 8 != 0 ? 1 : 0));
        const uint64_t qwBytes = static_cast<uint64_t>(pEntry->m_nHeight) *
                                 static_cast<uint64_t>(pEntry->m_nWidth) * (byBytes == 0 ? 1 : byBytes);
        if (m_SectionImage.m_pData == nullptr || qwBytes > m_SectionImage.m_dwBufferSize)
            continue;
        m_SectionImage.m_byBitsPerPixel = byBpp;
        m_SectionImage.m_byBytesPerPixel = byBytes;
        m_SectionImage.m_wWidth = static_cast<uint16_t>(pEntry->m_nWidth);
        m_SectionImage.m_wHeight = static_cast<uint16_t>(pEntry->m_nHeight);
        m_Render.BitBltIt(&m_SectionImage, 0, 0, static_cast<unsigned int>(pEntry->m_nWidth),
                          static_cast<unsigned int>(pEntry->m_nHeight), &m_DisplayImage, pEntry->m_nX,
                          pEntry->m_nY, 0, TRANSPARENT_KEY_16);
        m_DisplayDriver.CopyToDualPort(m_SectionImage.m_pData, pEntry->m_nHeight, pEntry->m_nWidth, i + 1);
    }
}

unsigned char* CDisplay::TempGetDisplayReadFromPointer(unsigned int* pnHeight, unsigned int* pnWidth,
                                                       unsigned char* pbyRunState,
                                                       unsigned char* pbyWindowIndex,
                                                       unsigned int* pnFrameIndex, unsigned char* pszName)
{
    if (pnHeight != nullptr)
        *pnHeight = static_cast<unsigned int>(m_nHeight);
    if (pnWidth != nullptr)
        *pnWidth = static_cast<unsigned int>(m_nWidth);
    if (pbyRunState != nullptr)
        *pbyRunState = m_byRunState;
    if (pbyWindowIndex != nullptr)
        *pbyWindowIndex = m_byWindowIndex;
    if (pnFrameIndex != nullptr)
        *pnFrameIndex = m_dwFrameIndex;
    if (pszName != nullptr)
        memcpy(pszName, m_szMessageName, 111);
    return m_DisplayImage.m_pData;
}
