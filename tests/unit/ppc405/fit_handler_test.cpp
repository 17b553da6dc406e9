// Display pacing on the fixed-interval timer: render ticks every period, DMA ticks every
// period / 8, and no DMA ticks while a serial file transfer runs.
#include "Managers.h"
#include "ppc405.h"

#include <gtest/gtest.h>

namespace
{

struct Counts
{
    int render = 0;
    int dma = 0;
};

Counts RunFit(uint16_t period, bool transfer, int calls)
{
    CDisplay& d = g_Display;
    static bool created = false;
    if (!created)
        tx_event_flags_create(&d.m_EventFlags, "DISPLAY_EVENT_FLAGS");
    created = true;
    d.m_wFitPeriod = period;
    d.m_wFitCount = 0;
    d.m_wDmaFitCount = 0;
    d.m_byFrameTicks = 0;
    g_Comm.m_KestSerialStack.m_ApplicationLayer.m_bFileRxInProgress = transfer ? 1 : 0;
    Counts c;
    for (int i = 0; i < calls; ++i)
    {
        fit_handler(0);
        ULONG flags = 0;
        if (tx_event_flags_get(&d.m_EventFlags, 0xFFFFFFFF, TX_OR_CLEAR, &flags, TX_NO_WAIT) == TX_SUCCESS)
        {
            c.render += (flags & DISPLAY_EVENT_RENDER_TICK) ? 1 : 0;
            c.dma += (flags & DISPLAY_EVENT_DMA_TICK) ? 1 : 0;
        }
    }
    EXPECT_EQ(d.m_byFrameTicks, static_cast<uint8_t>(c.render));
    g_Comm.m_KestSerialStack.m_ApplicationLayer.m_bFileRxInProgress = 0;
    return c;
}

} // namespace

TEST(FitHandler, RenderAndDmaTicksFollowThePeriod)
{
    struct Case
    {
        uint16_t period;
        bool transfer;
        int calls;
        int render;
        int dma;
    } cases[] = {
        {32, false, 320, 10, 80},  // 120 frames a second: eight DMA ticks per render tick
        {64, false, 640, 10, 80},  // 60 frames a second
        {32, true, 320, 10, 0},    // a serial file transfer holds the DMA ticks back
        {4, false, 40, 10, 40},    // below 8 the DMA tick comes on every interrupt
        {3840, false, 3840, 1, 8}, // the period at construction
    };
    for (const auto& c : cases)
    {
        Counts got = RunFit(c.period, c.transfer, c.calls);
        EXPECT_EQ(got.render, c.render) << "period " << c.period << " transfer " << c.transfer;
        EXPECT_EQ(got.dma, c.dma) << "period " << c.period << " transfer " << c.transfer;
    }
}

TEST(FitHandler, FileRetrievalAlsoStopsDmaTicksAndClearsTheirCount)
{
    g_Display.m_wDmaFitCount = 3;
    g_Comm.m_KestSerialStack.m_ApplicationLayer.m_bFileTxInProgress = 1;
    fit_handler(0);
    EXPECT_EQ(g_Display.m_wDmaFitCount, 0);
    g_Comm.m_KestSerialStack.m_ApplicationLayer.m_bFileTxInProgress = 0;
}
