// Fan overrides and thermal flags of the Zentrion display model, a member of the peripheral
// aggregate. This first form offers the periodic fan step the schedule calls.
#pragma once

class CZentrionModuleThermalControl
{
  public:
    CZentrionModuleThermalControl() {}
    virtual ~CZentrionModuleThermalControl() {}

    // Applies the fan overrides (least form: no fans driven yet).
    void UpdateFanState() {}
};
