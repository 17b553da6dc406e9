// Window effect stepping: the pacing of an effect's rate into steps and waits per render tick,
// random effects, travelling text, the hold-flash signal; and the gradient background bands.
#include "Render.h"

#include "Image.h"
#include "Message.h"
#include "WindowState.h"

#include <cstdlib>

namespace
{

const int DEFAULT_RATE = 120;    // the message model's effect rate
const uint8_t RANDOM_ENTRY = 62; // "RDM" as an entry or exit effect
const uint8_t RANDOM_HOLD = 81;  // "RDM" as a hold effect
const uint8_t PHASE_ENTRY = 2;
const uint8_t PHASE_HOLD = 3;
const uint8_t PHASE_EXIT = 4;

// Waits between steps of a slow random effect, by the wait the rate gives.
const uint8_t s_abySlowWait[8] = {3, 5, 9, 11, 14, 19, 29, 23};

bool IsTravelling(uint8_t byEffect)
{
    return byEffect >= EFFECT_TLR && byEffect <= EFFECT_TBT;
}

// Effects that push the old content by the step size: a waiting tick of a window redraws them
// with no step, since the previous image already holds the step's picture.
bool MovesByStep(uint8_t byEffect)
{
    return (byEffect >= 11 && byEffect <= 14) || (byEffect >= 23 && byEffect <= 30) || byEffect == 41 ||
           byEffect == 42 || byEffect == 54 || byEffect == 55 || byEffect == 52 || byEffect == 53 ||
           (byEffect >= 67 && byEffect <= 69);
}

} // namespace

void CRender::HoldTimeExpired(bool bExpired)
{
    m_bHoldExpired = bExpired ? 1 : 0;
}

int CRender::RenderEffect(short x, short y, unsigned short wWidth, unsigned short wHeight,
                          unsigned char byEffect, int nRate, CWindowState* pState, unsigned char byPhase,
                          CImage* pPrevious, CImage* pDisplay, CImage* pFrame, CImage* pWork,
                          CImage* pTravelImage, bool bWindow)
{
    if (pPrevious == nullptr || pDisplay == nullptr || pFrame == nullptr || pWork == nullptr)
        return 0;
    if (pState == nullptr)
        return 1;
    const unsigned int X = x < 0 ? 0 : static_cast<unsigned int>(x);
    const unsigned int Y = y < 0 ? 0 : static_cast<unsigned int>(y);
    const bool bHold = byPhase == PHASE_HOLD;

    // Pacing: rate steps a second at r render ticks a second, as (rate / g) steps every r / g
    // ticks. A rate of 0 or less would never advance and so stall the frame: it takes the model's
    // default. More than 255 steps a tick are cut to 255 rather than wrapped to none.
    int nRenderRate = GetRenderRate();
    if (nRenderRate <= 0)
        nRenderRate = DEFAULT_RATE;
    if (nRate <= 0)
        nRate = DEFAULT_RATE;
    const int g = GetLCD(nRenderRate, nRate);
    const int nSteps = nRate / g;
    uint8_t bySteps = static_cast<uint8_t>(nSteps > 255 ? 255 : nSteps);
    uint8_t byWait = static_cast<uint8_t>(nRenderRate / g - 1);
    if (bHold)
    {
        byWait = static_cast<uint8_t>(byWait / bySteps);
        bySteps = 1;
    }

    // Copies the window of the display image back into the previous image.
    auto copyBack = [&]()
    {
        BitBltIt(pPrevious, static_cast<int>(X), static_cast<int>(Y), wWidth, wHeight, pDisplay, X, Y, 0,
                 TRANSPARENT_KEY_16);
    };

    // Travelling text runs only as a hold effect.
    if (IsTravelling(byEffect))
    {
        if (byPhase == PHASE_ENTRY || byPhase == PHASE_EXIT)
            return 1;
        if (pState->m_dwTravelPosition != 0 && pState->m_dwTravelPosition >= pState->m_dwTotal)
            return 1;
        if (pState->m_dwTravelPosition == 0)
        {
            if (pTravelImage != nullptr)
            {
                const uint32_t dwLength = byEffect <= EFFECT_TRL
                                              ? static_cast<uint32_t>(wWidth) + pTravelImage->m_wWidth
                                              : static_cast<uint32_t>(wHeight) + pTravelImage->m_wHeight;
                if (dwLength > pState->m_dwTotal)
                    pState->m_dwTotal = dwLength;
            }
            else if (wWidth > 1)
                // The rightmost column is where the text feed writes.
                RenderBackground(static_cast<short>(X), static_cast<short>(Y),
                                 static_cast<unsigned short>(wWidth - 1), wHeight, COLOR_OFF, pWork, nullptr);
            if (pState->m_dwTravelPosition >= pState->m_dwTotal)
                return 1;
        }
        if (pState->m_dwWaitCounter != 0)
        {
            --pState->m_dwWaitCounter;
            Travel(byEffect, static_cast<unsigned short>(X), static_cast<unsigned short>(Y), wWidth, wHeight,
                   static_cast<unsigned short>(pState->m_dwTravelPosition), 0, pDisplay, pTravelImage,
                   pPrevious, pWork, 0);
            return 0;
        }
        pState->m_dwWaitCounter = byWait;
        ++pState->m_byColumn;
        pState->m_dwTravelPosition += bySteps;
        Travel(byEffect, static_cast<unsigned short>(X), static_cast<unsigned short>(Y), wWidth, wHeight,
               static_cast<unsigned short>(pState->m_dwTravelPosition), bySteps, pDisplay, pTravelImage,
               pPrevious, pWork, 0);
        return 0;
    }

    const bool bRandom = byEffect == RANDOM_ENTRY || byEffect == RANDOM_HOLD;
    // Start of the effect.
    if (pState->m_dwEffectPosition == 0 && pState->m_dwWaitCounter == 0)
    {
        uint8_t byStart = byEffect;
        if (bRandom)
        {
            pState->m_byRandomWait = byWait;
            if (byPhase == PHASE_ENTRY || byPhase == PHASE_EXIT)
            {
                if (byEffect == RANDOM_ENTRY)
                {
                    uint8_t byChosen;
                    do
                        byChosen = static_cast<uint8_t>(rand() % 69);
                    while (byChosen == RANDOM_ENTRY);
                    pState->m_byChosenEffect = byChosen;
                }
                else
                    pState->m_byChosenEffect = RANDOM_HOLD;
            }
            else if (bHold)
                pState->m_byChosenEffect = static_cast<uint8_t>(71 + rand() % 9);
            byStart = pState->m_byChosenEffect;
            if (IsSlowEffect(byStart))
                pState->m_byRandomWait = byWait > 7 ? 29 : s_abySlowWait[byWait];
        }
        // The centre rotations turn over the old content kept in the work image (also when chosen
        // at random).
        if (byStart == 56 || byStart == 57)
            BitBltIt(pWork, static_cast<int>(X), static_cast<int>(Y), wWidth, wHeight, pPrevious, X, Y, 0,
                     TRANSPARENT_KEY_16);
        pState->m_dwTotal = GetEffectSteps(byStart, wHeight, wWidth) - 1;
        pState->m_dwWaitCounter = 0;
    }

    const uint8_t byDraw = bRandom ? pState->m_byChosenEffect : byEffect;
    if (bRandom)
        byWait = pState->m_byRandomWait;

    auto draw = [&](uint32_t dwPosition, uint32_t dwStep)
    { DoEffect(byDraw, X, Y, wHeight, wWidth, dwPosition, dwStep, pPrevious, pDisplay, pFrame, pWork); };

    // A flash hold whose hold time ran out starts again from its first picture.
    if (byDraw >= 73 && byDraw <= 75 && m_bHoldExpired != 0)
    {
        pState->m_dwEffectPosition = 0;
        m_bHoldExpired = 0;
        if (bHold)
        {
            draw(0, pState->m_byLastStep);
            copyBack();
            return 0;
        }
    }

    const int nFinished = (bHold || byDraw == 0) ? 1 : 0;
    if (pState->m_dwWaitCounter != 0)
    {
        const uint32_t dwStep = (bWindow && MovesByStep(byDraw)) ? 0 : pState->m_byLastStep;
        draw(pState->m_dwEffectPosition, dwStep);
        --pState->m_dwWaitCounter;
        return nFinished;
    }

    const uint32_t dwLast = pState->m_dwTotal + 1;
    pState->m_dwWaitCounter = byWait;
    if (pState->m_dwEffectPosition >= dwLast && !bHold)
    {
        if (IsFrameEffectPending())
            return 1;
        draw(pState->m_dwEffectPosition, bySteps);
        copyBack();
        return 1;
    }
    if (IsFrameEffectPending())
        copyBack();
    pState->m_dwEffectPosition += bySteps;
    pState->m_byLastStep = bySteps;
    if (!bHold && pState->m_dwEffectPosition > dwLast)
        pState->m_dwEffectPosition = dwLast;
    draw(pState->m_dwEffectPosition, bySteps);
    if (!IsFrameEffectPending())
        copyBack();
    return nFinished;
}

int CRender::GradientBackground(unsigned short x, unsigned short y, unsigned short wWidth,
                                unsigned short wHeight, bool bAcross, unsigned long dwFrom,
                                unsigned long dwTo, CImage* pImage)
{
    if (pImage == nullptr)
        return 0;
    int aFrom[3], aTo[3];
    int nLargest = 0;
    for (int i = 0; i < 3; ++i)
    {
        const int nShift = 10 - 5 * i;
        aFrom[i] = static_cast<int>((dwFrom >> nShift) & 0x1F);
        aTo[i] = static_cast<int>((dwTo >> nShift) & 0x1F);
        const int nDifference = aTo[i] > aFrom[i] ? aTo[i] - aFrom[i] : aFrom[i] - aTo[i];
        if (nDifference > nLargest)
            nLargest = nDifference;
    }
    const int nExtent = bAcross ? wWidth : wHeight;
    if (nLargest == 0 || nExtent == 0)
        return 1;
    // One band per colour step, or one per line when the extent is smaller; the channels move
    // evenly from the first colour (first band) to the second (last band).
    const int nBands = nLargest < nExtent ? nLargest : nExtent;
    const int nBand = nExtent / nBands;
    for (int b = 0; b < nBands; ++b)
    {
        unsigned long dwPixel = 0;
        for (int i = 0; i < 3; ++i)
        {
            const int nChannel = nBands > 1 ? aFrom[i] + (aTo[i] - aFrom[i]) * b / (nBands - 1) : aFrom[i];
            dwPixel |= static_cast<unsigned long>(nChannel) << (10 - 5 * i);
        }
        const int nStart = b * nBand;
        const int nLength = b == nBands - 1 ? nExtent - nStart : nBand;
        if (bAcross)
            PatBltIt(pImage, x + nStart, y, static_cast<unsigned int>(nLength), wHeight, dwPixel);
        else
            PatBltIt(pImage, x, y + nStart, wWidth, static_cast<unsigned int>(nLength), dwPixel);
    }
    return 1;
}
