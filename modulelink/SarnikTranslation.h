// Translation tables of the module link. This first form is the display driver's member; the
// table loading comes with the module-link loaders.
#pragma once

class CSarnikTranslation
{
  public:
    CSarnikTranslation() {}
    virtual ~CSarnikTranslation() {}
};
