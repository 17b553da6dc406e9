// Interrupts held off for one short look at a table and the change that follows it, so that any
// thread may ask or change it: the scope neither waits nor allocates much.
#pragma once

#include "tx_api.h"

class InterruptsOff
{
  public:
    InterruptsOff() : m_nPosture(tx_interrupt_control(TX_INT_DISABLE)) {}
    ~InterruptsOff() { tx_interrupt_control(m_nPosture); }
    InterruptsOff(const InterruptsOff&) = delete;
    InterruptsOff& operator=(const InterruptsOff&) = delete;

  private:
    UINT m_nPosture;
};
