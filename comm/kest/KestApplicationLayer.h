// The Kest application layer, the top layer of the Kest stacks. This first form takes the
// requests the data link hands up without carrying them out yet, and holds the file-transfer
// flags that the display pacing reads and the file-space figures the reports keep.
#pragma once

#include "Protocol.h"

#include <cstdint>

class CKestApplicationLayer : public CProtocol
{
  public:
    CKestApplicationLayer() : m_bFileRxInProgress(0), m_bFileTxInProgress(0) {}
    ~CKestApplicationLayer() override {}

    // The top layer is never polled and never sent through.
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return ~0ul; }
    // One request (payload and its checksum byte); no command is carried out yet.
    int ProcessData(unsigned char*, unsigned long) override { return 0; }

    uint8_t m_bFileRxInProgress; // a file upload to the controller is running
    uint8_t m_bFileTxInProgress; // a file retrieval by the host is running

    // Files go to the boot monitor's flash (CONFIG.XML "mode").
    static inline uint8_t m_bUseFlashFileSystem = 0;
    // Free and dead (reclaimable) file space as the protocol reports it; the STATUS.XML and
    // DIRECTORY.XML writers keep them up to date.
    static inline uint32_t m_nFileSystemAvailableMemory = 0;
    static inline uint32_t m_nFileSystemDeadMemory = 0;
};
