// The CAN display-diagnostics board. Its status tables are never configured, so the node takes
// its frames (they count for its connection) and leaves their values alone.
#pragma once

#include "CANNode.h"

class CDiagnostics : public CCANNode
{
  public:
    CDiagnostics() {}
    ~CDiagnostics() override {}

    void SetDefault() override {}
    void Set(const uint8_t*) override {}
};
