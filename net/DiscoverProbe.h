// The discovery responder's probe object.
#pragma once

class CDiscoverProbe
{
public:
    CDiscoverProbe() {}
    virtual ~CDiscoverProbe() {}
};
