// The three large shared buffers (8 MB, 3 MB, 1.5 MB): a thread borrows one by taking its
// mutex and gives it back by releasing it.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define BUFFER1_SIZE 8388608u
#define BUFFER2_SIZE 3145728u
#define BUFFER3_SIZE 1572864u

UINT InitBuffers(void);
// The buffer, or null when the get fails (a kernel error, or a caller outside thread context or
// in a kernel timer callback, where the kernel refuses to wait). Every caller waits its turn:
// every holder gives the buffer back after bounded work, never holding it while it waits for a
// peer (a host, a service, a console client). Buffer 1 is also the XML files' lock: a file is
// never written without it. A thread may take a buffer it holds again (the mutexes count), but
// its memory then belongs to the outer use: an inner user brings memory of its own.
uint8_t* GetBuffer1(void);
uint8_t* GetBuffer2(void);
uint8_t* GetBuffer3(void);
uint8_t* GetBuffer3_NoWait(void);
// 1 on success, 0 when the caller does not hold the buffer.
int PutBuffer1(void);
// Gives shared buffer 1 back as many times as the calling thread holds it: how many (0 when it
// holds none). For the end of a connection, so that a path that missed its release stops no
// other user of the buffer; the caller says so.
int PutBuffer1HeldByCaller(void);
int PutBuffer2(void);
int PutBuffer3(void);
void ResetGPBufferMutexes(void);
void PrintGPBuffersStat(void);

// Shared buffer 1 held as the XML files' lock for one stretch of file work: taken when made
// (waiting its turn), given back when it goes out of scope.
class CBuffer1Lock
{
  public:
    CBuffer1Lock() : m_bHeld(GetBuffer1() != nullptr) {}
    ~CBuffer1Lock()
    {
        if (m_bHeld)
            PutBuffer1();
    }
    CBuffer1Lock(const CBuffer1Lock&) = delete;
    CBuffer1Lock& operator=(const CBuffer1Lock&) = delete;

  private:
    bool m_bHeld;
};

// Buffer 1's memory, for the start-up code that uses it before any other user exists.
uint8_t* Buffer1Memory(void);
