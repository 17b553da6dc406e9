// The three large shared buffers (8 MB, 3 MB, 1.5 MB): a thread borrows one by taking its
// mutex and gives it back by releasing it.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define BUFFER1_SIZE 8388608u
#define BUFFER2_SIZE 3145728u
#define BUFFER3_SIZE 1572864u

// How long a thread that serves a peer waits for a shared buffer, in ticks. Another peer may
// hold a buffer for as long as its file transfer runs; such a thread answers "busy" (its
// protocol's failure status) rather than leave its own peer unanswered meanwhile.
#define SHARED_BUFFER_PEER_WAIT 200

UINT InitBuffers(void);
// Bounds the calling thread's waits for the shared buffers to SHARED_BUFFER_PEER_WAIT from now
// on: the threads that serve a port's peers or talk to a remote service call it at their start.
void LimitBufferWaits(void);
// The buffer, or null when the get fails (a kernel error, a caller outside thread context, or a
// thread with bounded waits that did not get it within its wait).
uint8_t* GetBuffer1(void);
uint8_t* GetBuffer2(void);
uint8_t* GetBuffer3(void);
uint8_t* GetBuffer3_NoWait(void);
// 1 on success, 0 when the caller does not hold the buffer.
int PutBuffer1(void);
int PutBuffer2(void);
int PutBuffer3(void);
void ResetGPBufferMutexes(void);
void PrintGPBuffersStat(void);

// Buffer 1's memory, for the start-up code that uses it before any other user exists.
uint8_t* Buffer1Memory(void);
// Buffer 2's memory, for the layers that keep its address from their construction.
uint8_t* Buffer2Memory(void);
