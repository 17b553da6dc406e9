// The three large shared buffers (8 MB, 3 MB, 1.5 MB): a thread borrows one by taking its
// mutex and gives it back by releasing it.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define BUFFER1_SIZE 8388608u
#define BUFFER2_SIZE 3145728u
#define BUFFER3_SIZE 1572864u

UINT InitBuffers(void);
// The buffer, or null when the get fails (a kernel error, or a caller outside thread context).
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
