// The UDP transport: the bottom layer of the UDP protocol stacks and the two listener slots that
// serve their ports. Each slot owns one UDP socket and one "udp thread"; a stack's
// ConfigureDriver hands its port and its driver to the first free slot, which binds the port
// and runs the driver's Poll for ever. Replies go to the sender of the last datagram received.
#pragma once

#include "Protocol.h"
#include "nx_api.h"
#include "tx_api.h"

#include <cstdint>

class CUDPDriver;

// Number of listener slots, and the stack each slot's thread gets.
#define UDP_THREAD_COUNT 2
#define UDP_THREAD_STACK_SIZE 2048
#define UDP_THREAD_PRIORITY 8

// One listener slot. The socket comes first, so the socket's address is the record's address.
struct UDP_THREAD_STRUCT
{
    NX_UDP_SOCKET socket; // "udp thread socket"
    TX_THREAD thread;     // "udp thread"; its entry argument is the record's address
    NX_IP* ip_ptr;        // the network manager's IP instance
    ULONG available;      // 1 while the slot is free
    ULONG port;           // the UDP port the slot serves
    CUDPDriver* owner;    // the bottom layer of the stack that owns the port
};

extern UDP_THREAD_STRUCT udp_thread_array[UDP_THREAD_COUNT];
extern TX_MUTEX udp_mutex;             // "udp mutex": held while a port is given to a slot
extern NX_PACKET_POOL* udp_pool_ptr;   // where replies are allocated

class CUDPDriver : public CProtocol
{
  public:
    CUDPDriver() {}

    // Receives one datagram (waiting for it), remembers its sender and hands its payload up:
    // 1 when a datagram was handed up, 0 when the receive failed (after a tick's sleep, so a
    // socket that keeps failing does not take the processor) or the datagram did not fit one
    // pool packet (it is dropped).
    int Poll() override;
    // Sends the data as one datagram to the sender of the last datagram received. Data that
    // does not fit one pool packet is not sent. Returns the length in every case.
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override;
    // Nothing is handed down to this layer: -1.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CUDPDriver() override {}
    // Gives the port to a listener slot: 0 when a slot serves it, 1 when none could.
    virtual int ConfigureDriver(unsigned short wPort);

    NX_UDP_SOCKET* m_pSocket = nullptr; // the serving slot's socket, set by its thread before each Poll
    UINT m_nSourcePort = 0;             // the source port of the last datagram received
    ULONG m_dwSourceAddress = 0;        // its source address, first octet most significant
};

// Creates the two slots (threads not started, sockets unbound) on the IP instance, with their
// thread stacks in pStackMemory (2 x 2048 bytes) and the pool replies are allocated from.
// Returns the kernel status of creating "udp mutex".
UINT udp_thread_initialize(NX_IP* ip_ptr, VOID* pStackMemory, NX_PACKET_POOL* pool_ptr);
// Binds the port on the first free slot that takes it and starts the slot's thread: 0 when a
// slot serves the port, 1 when none could.
UINT udp_thread_listen_setup(UINT port, CUDPDriver* owner);
// A slot's thread: runs its owner's Poll for ever.
VOID udp_thread_entry(ULONG_PTR thread_input);
