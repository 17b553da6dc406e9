// The SD-card driver's interrupt half.
#include "sd_card_driver.h"

void sd_card_rx_isr(SD_CARD_INFO* pInfo)
{
    if (pInfo != nullptr)
        pInfo->dwDmaCompletions++;
}
