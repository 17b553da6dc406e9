// The module firmware loader. This first form is the display driver's member; the loader comes
// with the module-link loaders.
#pragma once

class CSarnik4Bootload
{
  public:
    CSarnik4Bootload() {}
    virtual ~CSarnik4Bootload() {}

    // Loads a module-controller image into the display's modules: -1 when no image of that name
    // is on the SD card or in flash, 0 when it is not loaded (this form loads no image yet).
    // bKeepName keeps a copy of the name.
    int Bootload_Device(const char* szName, bool bKeepName);
    // Least forms: the node loader comes with the module-link loaders.
    int Send_Bootloader_Frames(const char*, unsigned char) { return 0; }
    void Set_Diag_Node_Type(unsigned short wType) { m_wDiagNodeType = wType; }
    // Least forms for the diagnostics' bootload supervision: 2 = every node has been asked.
    unsigned char Bootload_Node_Status_Request() { return 2; }
    void Bootload_Complete() {}

    unsigned short m_wDiagNodeType = 0; // device type of the node being loaded
};
