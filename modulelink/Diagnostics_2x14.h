// Console diagnostics of the 2x14 module interface. This first form is the display driver's
// member; the diagnostics come with the module-link diagnostics.
#pragma once

class CDiagnostics_2x14
{
  public:
    CDiagnostics_2x14() {}
    virtual ~CDiagnostics_2x14() {}
};
