// Translation tables of the module link. This first form is the display driver's member; the
// table loading comes with the module-link loaders.
#pragma once

class CSarnikTranslation
{
  public:
    CSarnikTranslation() {}
    virtual ~CSarnikTranslation() {}

    // Least forms: the loaders come with the module-link loaders.
    // Loads a translation-table file into the link logic; 1 when the file is not found.
    int SendTranslationTable(const char*, unsigned char) { return 1; }
    // The Zentrion model's configuration from the display and module sizes (both module sizes
    // must be 1 or more); 0.
    int ZentrionHack(unsigned int, unsigned int, unsigned int, unsigned int) { return 0; }
    // Prints the parsed configuration.
    void Display_Config() {}
};
