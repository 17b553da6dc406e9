// The module firmware loader. This first form is the display driver's member; the loader comes
// with the module-link loaders.
#pragma once

class CSarnik4Bootload
{
  public:
    CSarnik4Bootload() {}
    virtual ~CSarnik4Bootload() {}
};
