// The update client's engine. This first form offers the console's view of it; the thread,
// the exchanges and the download come with the update client's own work.
#pragma once

class CAutoUpdateHttpHandler
{
  public:
    CAutoUpdateHttpHandler() {}
    virtual ~CAutoUpdateHttpHandler() {}

    // Last activity and poll times, poll interval, error counters and the download under way
    // (least form: no poll was made yet, so nothing to show).
    void PrintDetails() {}
};
