// The link-local address add-on: claims an address in 169.254.0.0/16 for the IP instance when
// no other address comes, defending it against other hosts on the link.
//
// This first form holds the record and its creation (event group and thread, created not
// started); the claim itself is not made yet, so a start fails and no address comes.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#define NX_AUTO_IP_ID 0x4155544FUL // "AUTO"

// Result codes of the add-on's operations.
#define NX_AUTO_IP_ERROR 0xA00u
#define NX_AUTO_IP_NO_LOCAL 0xA01u

struct NX_AUTO_IP_STRUCT
{
    ULONG nx_auto_ip_id;
    const CHAR* nx_auto_ip_name;
    NX_IP* nx_auto_ip_ip_ptr;
    ULONG nx_auto_ip_current_local_address;
    UINT nx_auto_ip_restart_flag;
    TX_EVENT_FLAGS_GROUP nx_auto_ip_conflict_event;
    TX_THREAD nx_auto_ip_thread;
};
typedef NX_AUTO_IP_STRUCT NX_AUTO_IP;

// Creates the record on the instance with its thread ("NetX AutoIP", not started) on the given
// stack: 0; 7 for a null or foreign instance, a null record or one already created; 0xA00 when
// the event group or the thread cannot be created.
UINT nx_auto_ip_create(NX_AUTO_IP* auto_ip, const CHAR* name, NX_IP* ip, VOID* stack, ULONG stack_size,
                       UINT priority);
// Starts a claim at the address (0: the add-on chooses): 7 for a record never created.
UINT nx_auto_ip_start(NX_AUTO_IP* auto_ip, ULONG starting_address);
// Stops the claim: the kernel's status of suspending the thread; 7 for a record never created.
UINT nx_auto_ip_stop(NX_AUTO_IP* auto_ip);
// The claimed address when the instance holds it: 0; else *address := 0 and 0xA01.
UINT nx_auto_ip_get_address(NX_AUTO_IP* auto_ip, ULONG* address);
