// The display's one-time configuration from the configuration record: its buffers and depth,
// the display driver, the frame rate the display logic allows, sign sections and module-link
// tables; the checks of the loaded logic image and the memory-error screen.
#include "Display.h"

#include "DisplayServices.h"
#include "Managers.h"
#include "mon_services.h"
#include "video_input.h"

#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint16_t kFitsPerTick = 32;   // fixed-interval-timer interrupts per render tick at 120/s
constexpr uint8_t kTopFrameRate = 120;  // render ticks per second at most
constexpr int kParserImageHeight = 200; // parser images are at least this size
constexpr int kParserImageWidth = 400;
constexpr uint64_t kLargestImage = 64u << 20; // bytes of one display image at most
constexpr uint8_t kLinkFrameRateOldLogic = 60;

bool BeginsWith(const char* pszText, const char* pszStart)
{
    return pszText != nullptr && strncmp(pszText, pszStart, strlen(pszStart)) == 0;
}
} // namespace

uint32_t CDisplay::FrameBytes() const
{
    return static_cast<uint32_t>(m_DisplayImage.m_wWidth) * m_DisplayImage.m_wHeight *
           m_DisplayImage.m_byBytesPerPixel;
}

void CDisplay::SetUpImage(CImage& image, uint8_t* pData, uint32_t dwSize, uint8_t byBpp, uint8_t byBytes)
{
    image.m_byBitsPerPixel = byBpp;
    image.m_byBytesPerPixel = byBytes;
    image.m_wHeight = static_cast<uint16_t>(m_nHeight);
    image.m_wWidth = static_cast<uint16_t>(m_nWidth);
    image.AttachBuffer(pData, dwSize);
    image.m_dwDataSize = pData != nullptr ? dwSize : 0;
    image.m_bEmpty = 0;
}

void CDisplay::Configure(unsigned char* pFrame, int nHeight, int nWidth, unsigned char byBpp,
                         unsigned short wGamma, int nSignConfigA, int nSignConfigB,
                         _Turvo4_SIGN_CONFIG* pTurvoConfig, _SRNK4_SIGN_CONFIG* pSarnik4Config)
{
    const uint8_t byBytes = static_cast<uint8_t>(byBpp / 8 + (byBpp % 8 != 0 ? 1 : 0));
    m_DisplayDriver.m_bFrameDmaEnable = 1;
    ImagesDrawn(); // new buffers: the first frame is drawn and sent whole
    m_nSignConfigA = nSignConfigA;
    m_nSignConfigB = nSignConfigB;

    // The buffers: eight images of the display, the driver's output frame and the parser's
    // images. A configuration given twice replaces the first one's buffers.
    for (uint8_t*& p : m_apAllocations)
    {
        free(p);
        p = nullptr;
    }
    const bool bSizeOk =
        nHeight > 0 && nWidth > 0 && nHeight <= 0xFFFF && nWidth <= 0xFFFF && byBytes >= 1 && byBytes <= 3;
    const uint64_t qwSize =
        bSizeOk ? static_cast<uint64_t>(nHeight) * static_cast<uint64_t>(nWidth) * byBytes : 0;
    const int nParserHeight = nHeight > kParserImageHeight ? nHeight : kParserImageHeight;
    const int nParserWidth = nWidth > kParserImageWidth ? nWidth : kParserImageWidth;
    const uint64_t qwParserSize =
        bSizeOk ? static_cast<uint64_t>(nParserHeight) * static_cast<uint64_t>(nParserWidth) * byBytes : 0;
    bool bAllocated = bSizeOk && qwSize <= kLargestImage && qwParserSize <= kLargestImage;
    const uint32_t dwSize = bAllocated ? static_cast<uint32_t>(qwSize) : 0;
    const uint32_t dwParserSize = bAllocated ? static_cast<uint32_t>(qwParserSize) : 0;
    int nNext = 0;
    auto take = [&](size_t nBytes) -> uint8_t*
    {
        uint8_t* p = bAllocated ? static_cast<uint8_t*>(calloc(nBytes, 1)) : nullptr;
        if (p == nullptr)
            bAllocated = false;
        m_apAllocations[nNext++] = p;
        return p;
    };
    uint8_t* pPrevious = take(dwSize);
    m_pBank1 = take(dwSize);
    m_pBank2 = take(dwSize);
    uint8_t* pFrameImage = take(dwSize);
    uint8_t* pWork = take(dwSize);
    uint8_t* pSection = take(dwSize);
    uint8_t* pText = take(dwSize);
    uint8_t* pCal = take(dwSize);
    if (pFrame == nullptr)
    {
        uint8_t* pOutput = take(static_cast<size_t>(qwSize / byBytes) * 3 + 4);
        const uintptr_t dwAddress = reinterpret_cast<uintptr_t>(pOutput);
        pFrame = pOutput == nullptr ? nullptr : pOutput + (4 - dwAddress % 4) % 4;
    }
    uint8_t* apParser[CFrame::MAX_IMAGES + 1];
    for (uint8_t*& p : apParser)
        p = take(dwParserSize);
    if (!bAllocated)
    {
        // Without its buffers the display shows nothing and reports its error mode.
        g_Log.AddEntry(11, "malloc DISPLAY ERROR");
        for (uint8_t*& p : m_apAllocations)
        {
            free(p);
            p = nullptr;
        }
        m_pBank1 = m_pBank2 = nullptr;
        SetMode(9, 0, 0);
        return;
    }

    m_nHeight = nHeight;
    m_nWidth = nWidth;
    SetUpImage(m_PreviousImage, pPrevious, dwSize, byBpp, byBytes);
    SetUpImage(m_DisplayImage, m_pBank1, dwSize, byBpp, byBytes);
    m_byBank = 1;
    SetUpImage(m_FrameImage, pFrameImage, dwSize, byBpp, byBytes);
    SetUpImage(m_WorkImage, pWork, dwSize, byBpp, byBytes);
    SetUpImage(m_TextImage, pText, dwSize, byBpp, byBytes);
    SetUpImage(m_CalImage, pCal, dwSize, byBpp, byBytes);
    SetUpImage(m_SectionImage, pSection, dwSize, byBpp, byBytes);
    for (uint8_t i = 0; i < CFrame::MAX_IMAGES; i++)
        m_Message.m_Frame.m_Images[i].AttachBuffer(apParser[i], dwParserSize);
    ParserInit(apParser[CFrame::MAX_IMAGES], dwParserSize);
    m_byCalFaceCount = m_byFaceCount;
    m_Calibrate.SetCalImage(&m_CalImage, dwSize);
    m_Calibrate.SetFace(0, true);

    // The video input chips and the EDID table the video source reads.
    i2c_init();
    Init_DVI();
    init_EDID();
    mon_pioclr(0, 0x12);
    if (m_DisplayDriver.Configure(pFrame, nHeight, nWidth, byBpp, wGamma, nSignConfigA, nSignConfigB,
                                  pTurvoConfig, m_dwDriverConfigA, m_dwDriverConfigB) == 0)
        SetMode(9, 0, 0);
    mon_pioclr(0, 0x12);

    // The frame rate: what the configuration asks, at most what the logic refreshes.
    if (m_byFrameRate == 0 || m_byFrameRate > kTopFrameRate)
        m_byFrameRate = kTopFrameRate;
    const int nRefresh = m_DisplayDriver.GetRefreshRate();
    if (nRefresh > 0 && nRefresh < m_byFrameRate)
        m_byFrameRate = static_cast<uint8_t>(nRefresh);
    m_wFitPeriod = static_cast<uint16_t>((kTopFrameRate / m_byFrameRate) * kFitsPerTick);
    m_byRefreshTicks12 = static_cast<uint8_t>(m_byFrameRate / 12);
    m_byRefreshTicks7 = static_cast<uint8_t>(m_byFrameRate / 7);
    m_byRefreshTicks10 = static_cast<uint8_t>(m_byFrameRate / 10);
    Services().SetIOTickScale(m_byRefreshTicks10);

    m_StypeManager.InitStypes();
    SetMode(m_byMode, m_byTestPattern, m_byModeSource);

    Services().SetUpModuleTables(pSarnik4Config, nHeight, nWidth, nSignConfigA, nSignConfigB);
    if (m_DisplayDriver.Sarnik4_ID_Enable())
    {
        if (BeginsWith(m_DisplayDriver.GetDisplayDriverVersion(), "KM4069185"))
            m_DisplayDriver.m_byLinkFrameRate = kLinkFrameRateOldLogic;
        m_DisplayDriver.SetDynamicSarnik4Registers();
    }
    if (pSarnik4Config != nullptr)
        m_DisplayDriver.Interleave_Init(pSarnik4Config->m_dwInterleaveMaskHigh,
                                        pSarnik4Config->m_dwInterleaveMaskLow,
                                        pSarnik4Config->m_byInterleaveControl);
}

bool CDisplay::IsCustomPlarion()
{
    return BeginsWith(m_DisplayDriver.GetDisplayDriverVersion(), "QF20102");
}

bool CDisplay::IsVGAEmulator()
{
    return BeginsWith(m_DisplayDriver.GetDisplayDriverVersion(), "QF20103");
}

bool CDisplay::IsDravinRetro()
{
    return BeginsWith(m_DisplayDriver.GetDisplayDriverVersion(), "QF20101");
}

bool CDisplay::IsKellumRetro()
{
    return BeginsWith(m_DisplayDriver.GetDisplayDriverVersion(), "QP2010401");
}

void CDisplay::DisplayMemoryError()
{
    SimpleRenderTextStringLeft(0, 0, 80, 8, "MEMORY ERROR", COLOR_FULL_ON);
}
