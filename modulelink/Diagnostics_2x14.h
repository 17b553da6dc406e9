// Console diagnostics of the 2x14 module interface. This first form is the display driver's
// member; the diagnostics come with the module-link diagnostics.
#pragma once

#include <cstdint>

class CDiagnostics_2x14
{
  public:
    CDiagnostics_2x14() {}
    virtual ~CDiagnostics_2x14() {}

    // Least forms: the module-interface work comes with the 2x14 diagnostics.
    int GetModule_Test(uint8_t, uint8_t, uint8_t) { return 0; }
    int GetModule_LOD(uint8_t, uint8_t, uint8_t, uint8_t) { return 0; }
    // Reads the words of addresses start up to, not including, stop into pwOut, which must hold
    // stop - start words.
    int GetModule_Data(uint16_t, uint16_t, uint16_t*) { return 0; }
    int GetModule_ID(uint8_t, uint8_t) { return 0; }
    int Validate_Output(uint8_t, uint8_t, uint8_t) { return 0; }
    int Selective_Pixel_Test(uint8_t, uint8_t) { return 0; }
    int Pixel_Test() { return 0; }
    int Intensity_Offset_Modify(uint8_t, uint8_t) { return 0; }
};
