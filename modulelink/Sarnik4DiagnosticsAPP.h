// The module link's diagnostics application layer. This first form holds the module family
// code that the display driver reads.
#pragma once

#include <cstdint>

#define SK4_MODULE_FAMILY_DEFAULT 0x56u
#define SK4_MODULE_FAMILY_ZENTRION 0x54u // brightness levels run 0-255 on these modules

class CSarnik4DiagnosticsAPP
{
  public:
    CSarnik4DiagnosticsAPP() : m_dwModuleFamily(SK4_MODULE_FAMILY_DEFAULT) {}
    virtual ~CSarnik4DiagnosticsAPP() {}

    // Set by the module diagnostics from the module type the modules report.
    uint32_t m_dwModuleFamily;
};
