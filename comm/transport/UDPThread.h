// The UDP listener slots: two, each with one UDP socket and one "udp thread". A UDP stack's
// ConfigureDriver hands its port and its driver to the first free slot, which binds the port
// and runs the driver's Poll for ever. A slot once bound serves its port for good.
#pragma once

#include "UDPDriver.h"
#include "nx_api.h"
#include "tx_api.h"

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
extern TX_MUTEX udp_mutex;           // "udp mutex": held while a port is given to a slot
extern NX_PACKET_POOL* udp_pool_ptr; // where replies are allocated

// Creates the two slots (threads not started, sockets unbound) on the IP instance, with their
// thread stacks in pStackMemory (2 x 2048 bytes) and the pool replies are allocated from.
// Returns the kernel status of creating "udp mutex".
UINT udp_thread_initialize(NX_IP* ip_ptr, VOID* pStackMemory, NX_PACKET_POOL* pool_ptr);
// Binds the port on the first free slot that takes it and starts the slot's thread: 0 when a
// slot serves the port, 1 when none could.
UINT udp_thread_listen_setup(UINT port, CUDPDriver* owner);
// A slot's thread: runs its owner's Poll for ever.
VOID udp_thread_entry(ULONG_PTR thread_input);
