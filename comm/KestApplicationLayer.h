// The Kest application layer. This first form holds the file-transfer flags that the display
// pacing reads.
#pragma once

#include <cstdint>

class CKestApplicationLayer
{
public:
    CKestApplicationLayer() : m_bFileRxInProgress(0), m_bFileTxInProgress(0) {}
    virtual ~CKestApplicationLayer() {}

    uint8_t m_bFileRxInProgress; // a file upload to the controller is running
    uint8_t m_bFileTxInProgress; // a file retrieval by the host is running

    // Files go to the boot monitor's flash (CONFIG.XML "mode").
    static inline uint8_t m_bUseFlashFileSystem = 0;
    // Free and dead (reclaimable) file space as the protocol reports it; the STATUS.XML and
    // DIRECTORY.XML writers keep them up to date.
    static inline uint32_t m_nFileSystemAvailableMemory = 0;
    static inline uint32_t m_nFileSystemDeadMemory = 0;
};
