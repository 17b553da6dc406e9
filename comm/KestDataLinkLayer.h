// The Kest data-link layer. This first form holds the flag the schedule engine reads: a frame
// addressed to this unit arrived since the schedule last looked.
#pragma once

#include <cstdint>

class CKestDataLinkLayer
{
  public:
    CKestDataLinkLayer() {}
    virtual ~CKestDataLinkLayer() {}

    // Set to 1 on every frame addressed to this unit; read and cleared by the schedule engine.
    static inline uint8_t m_bDataReceived = 0;
};
