// The link-local address add-on: claims an address in 169.254.0.0/16 for the IP instance when
// no other address comes. Its thread ("NetX AutoIP") picks a candidate, probes for it with ARP,
// announces it, sets it on the instance and defends it; a conflict (another host using the
// address, reported by the stack's ARP input through the instance's conflict hooks) makes it
// choose a new one.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#define NX_AUTO_IP_ID 0x4155544FUL // "AUTO"

// Result codes of the add-on's operations.
#define NX_AUTO_IP_ERROR 0xA00u    // the event group or the thread could not be created
#define NX_AUTO_IP_NO_LOCAL 0xA01u // no link-local address is bound

// The event flag that a conflict or a start sets.
#define NX_AUTO_IP_CONFLICT_EVENT 1u

// 169.254.1.0 to 169.254.245.254: the candidates.
#define NX_AUTO_IP_FIRST_ADDRESS 0xA9FE0100UL
#define NX_AUTO_IP_ADDRESS_COUNT 62719UL
#define NX_AUTO_IP_NETWORK_MASK 0xFFFF0000UL
#define NX_AUTO_IP_ARP_SIZE 28u

struct NX_AUTO_IP_STRUCT
{
    ULONG nx_auto_ip_id;
    const CHAR* nx_auto_ip_name;
    NX_IP* nx_auto_ip_ip_ptr;
    ULONG nx_auto_ip_bound;                 // the claimed address is set on the instance
    ULONG nx_auto_ip_current_local_address; // candidate or claimed address; 0: choose one
    ULONG nx_auto_ip_restart_flag;          // a start waits to be taken up
    ULONG nx_auto_ip_allocation_failures;   // probes or announcements that got no packet
    ULONG nx_auto_ip_conflicts;             // since the last start
    ULONG nx_auto_ip_probes;
    ULONG nx_auto_ip_announcements;
    ULONG nx_auto_ip_losses; // claimed addresses given up after a conflict
    TX_EVENT_FLAGS_GROUP nx_auto_ip_conflict_event;
    TX_THREAD nx_auto_ip_thread;
};
typedef NX_AUTO_IP_STRUCT NX_AUTO_IP;

// The working functions.
UINT _nx_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                        UINT priority);
UINT _nx_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address);
UINT _nx_auto_ip_stop(NX_AUTO_IP* auto_ip);
UINT _nx_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address);
UINT _nx_auto_ip_delete(NX_AUTO_IP* auto_ip);
// The stack's conflict handler: sets the event flag.
VOID _nx_auto_ip_conflict(VOID* auto_ip);
// Sends one probe (sender 0) or announcement (sender = target) as an ARP broadcast request.
VOID _nx_auto_ip_arp_packet_send(NX_AUTO_IP* auto_ip, ULONG sender_address, ULONG mac_msw, ULONG mac_lsw,
                                 ULONG target_address);
// The claim thread's entry (argument: the record).
VOID _nx_auto_ip_thread_entry(ULONG_PTR auto_ip);

// The checking wrappers: 7 for a null record or one never created (create: a null or foreign
// instance, a null record or one already created; get address: also a null output), 17 when
// called outside a kernel thread; otherwise the working function's result.
//   create: clears the record, makes the event group and the thread (not started): 0 or 0xA00.
//   start: claims from the address (0: the add-on chooses one): 0.
//   stop: suspends the claim: the kernel's status.
//   get address: the claimed address when the instance holds it: 0; else *address 0, 0xA01.
//   delete: removes the hooks, the thread and the event group: 0.
UINT _nxe_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                         UINT priority);
UINT _nxe_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address);
UINT _nxe_auto_ip_stop(NX_AUTO_IP* auto_ip);
UINT _nxe_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address);
UINT _nxe_auto_ip_delete(NX_AUTO_IP* auto_ip);

#define nx_auto_ip_create _nxe_auto_ip_create
#define nx_auto_ip_start _nxe_auto_ip_start
#define nx_auto_ip_stop _nxe_auto_ip_stop
#define nx_auto_ip_get_address _nxe_auto_ip_get_address
#define nx_auto_ip_delete _nxe_auto_ip_delete
