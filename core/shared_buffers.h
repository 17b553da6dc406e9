// The three large shared buffers (8 MB, 3 MB, 1.5 MB): a thread borrows one by taking its
// mutex and gives it back by releasing it.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define BUFFER1_SIZE 8388608u
#define BUFFER2_SIZE 3145728u
#define BUFFER3_SIZE 1572864u

// How long a peer's request that can be answered "busy" waits for a shared buffer, in ticks:
// another peer's file transfer may hold it until the transfer ends.
#define SHARED_BUFFER_PEER_WAIT 200

UINT InitBuffers(void);
// The buffer, or null when the get fails (a kernel error, or a caller outside thread context or
// in a kernel timer callback, where the kernel refuses to wait). Every caller waits its turn,
// however long: every holder gives the buffer back in a bounded time (a file transfer ends at
// the latest after its port's receive time-out), and a file is never written without it.
uint8_t* GetBuffer1(void);
uint8_t* GetBuffer2(void);
uint8_t* GetBuffer3(void);
uint8_t* GetBuffer3_NoWait(void);
// The same waiting at most dwWait ticks, for a request that has a "busy" answer of its own (the
// open of a file transfer): null when the buffer was not had within the wait.
uint8_t* GetBuffer1Within(ULONG dwWait);
uint8_t* GetBuffer2Within(ULONG dwWait);
// 1 on success, 0 when the caller does not hold the buffer.
int PutBuffer1(void);
int PutBuffer2(void);
int PutBuffer3(void);
void ResetGPBufferMutexes(void);
void PrintGPBuffersStat(void);

// A file transfer that keeps shared buffers from one of its requests to the next, while its
// thread serves other requests, registers how to end it: pfnEnd ends the transfer and gives its
// buffers back. bData1 and bData2 say which buffer's lock guards the transfer's data (bytes in
// the buffer's memory, or the stored file read in place). The thread's own get of such a buffer
// outside the transfer (a file saved for another request, which would write over that data)
// ends the transfer first, and so does its wait for a lock that comes before the buffers
// (EndKeptTransfer). The transfer stops keeping them (StopKeepingBuffers with the same context)
// while its own requests run and when it ends.
typedef void (*KeptBuffersEnd)(void* pContext);
void KeepBuffers(KeptBuffersEnd pfnEnd, void* pContext, bool bData1, bool bData2);
void StopKeepingBuffers(void* pContext);
// Ends the transfer that keeps buffers for the calling thread, if there is one.
void EndKeptTransfer(void);

// Buffer 1's memory, for the start-up code that uses it before any other user exists.
uint8_t* Buffer1Memory(void);
// Buffer 2's memory, for the layers that keep its address from their construction.
uint8_t* Buffer2Memory(void);
