// Module diagnostics of one display model. This first form is the display driver's member; the
// diagnostics come with the module-link diagnostics.
#pragma once

class CDiagnostic_Zentrion
{
  public:
    CDiagnostic_Zentrion() {}
    virtual ~CDiagnostic_Zentrion() {}
};
