// The board's own temperature: a place in the sensor aggregate; the boot monitor reads it.
#pragma once

class COnBoardTemperature
{
  public:
    COnBoardTemperature() {}
    virtual ~COnBoardTemperature() {}
};
