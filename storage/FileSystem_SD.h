// The SD card's media and file operations. This first form holds the driver record.
#pragma once

#include "sd_card_driver.h"

class CFileSystem_SD
{
public:
    CFileSystem_SD() : m_SdCardInfo{} {}
    virtual ~CFileSystem_SD() {}

    SD_CARD_INFO m_SdCardInfo;
};
