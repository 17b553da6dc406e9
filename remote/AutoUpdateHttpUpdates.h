// The poll reply's reader: fills a CAutoUpdateHttpRequest from the reply body's elements
// "utt" (the window), "fdt" (the offered image), "uop" and "clt" (client settings).
#pragma once

#include "AutoUpdateHttpRequest.h"
#include "expatpp.h"

#include <cstdint>

class CAutoUpdateHttpUpdates : public CExpat
{
  public:
    CAutoUpdateHttpUpdates() : CExpat(true), m_pRequest(nullptr), m_bStop(1) {}
    ~CAutoUpdateHttpUpdates() override {}

    void startElement(const XML_Char* name, const XML_Char** atts) override;

    // Clears the request and reads the text into it as one buffer that is not the final one:
    // elements count as their start tags are read, and a document cut short is no error.
    // A null or empty text does nothing. Returns 0.
    int Parse(const char* szText, CAutoUpdateHttpRequest* pRequest);

    CAutoUpdateHttpRequest* m_pRequest;
    uint8_t m_bStop; // elements are ignored while set
};
