// The SD-card block driver's record and its interrupt half.
#pragma once

#include <cstdint>

struct SD_CARD_INFO
{
    uint32_t dwDmaCompletions;
};

// Interrupt context: the SD card's read DMA has completed.
void sd_card_rx_isr(SD_CARD_INFO* pInfo);
