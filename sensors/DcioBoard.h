// The DCIO board: an enclosure input that puts the display back into normal operation.
#pragma once

#include "CANNode.h"

#include <cstdint>

#define DCIO_CAN_ID 0x4222Fu

class CDcioBoard : public CCANNode
{
  public:
    CDcioBoard() { Init(DCIO_CAN_ID); }
    ~CDcioBoard() override {}

    void SetDefault() override {}
    // Inputs in payload byte 0: bit 0 (with the input enabled) sets normal message display and
    // saves SYSTEM.XML.
    void Set(const uint8_t* pPayload) override;

    uint8_t m_bEnclosureInput = 1; // CONFIG.XML "dsw"; cleared by "OFF"
};
