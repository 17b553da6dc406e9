// The DHCP client: asks a server on the link for an address lease, binds it to the IP instance
// and keeps it. One client exists, owned by the network manager, which hands it fixed memory and
// creates it on its IP instance.
//
// This first form holds the record, its creation and its state-change callback; starting it
// fails, so no lease is ever obtained yet.
#pragma once

#include "nx_api.h"
#include "tx_api.h"

#define NX_DHCP_ID 0x44484350UL // "DHCP"
#define NX_DHCP_POOL_AREA_SIZE 764u

// Client states.
#define NX_DHCP_STATE_INIT_REBOOT 1
#define NX_DHCP_STATE_INIT 2
#define NX_DHCP_STATE_BOUND 5

// Result codes of the client's operations.
#define NX_DHCP_ERROR 144
#define NX_DHCP_ALREADY_STARTED 147
#define NX_DHCP_NOT_STARTED 150

struct NX_DHCP_STRUCT
{
    ULONG nx_dhcp_id;
    const CHAR* nx_dhcp_name; // the host name it announces
    NX_IP* nx_dhcp_ip_ptr;
    VOID* nx_dhcp_pool_area;
    UINT nx_dhcp_state;
    UINT nx_dhcp_started;
    VOID (*nx_dhcp_state_change_callback)(NX_DHCP_STRUCT*, UCHAR);
};
typedef NX_DHCP_STRUCT NX_DHCP;

// Clears the record and gives it its packet memory; comes before creation. 0, 7 for a null
// record or area.
UINT nx_dhcp_set_pool_area(NX_DHCP* dhcp, VOID* area);
// Creates the client on the instance with the host name: 0; 7 for a null record or instance or
// a record already created.
UINT nx_dhcp_create(NX_DHCP* dhcp, NX_IP* ip, const CHAR* name);
// The callback told of every state change: 0; 7 for a record never created.
UINT nx_dhcp_state_change_notify(NX_DHCP* dhcp, VOID (*callback)(NX_DHCP*, UCHAR));
// Starts asking for a lease: 7 for a record never created, 147 when already started, 144 when
// the client cannot run.
UINT nx_dhcp_start(NX_DHCP* dhcp);
// Stops the client: 7 for a record never created, 150 when not started.
UINT nx_dhcp_stop(NX_DHCP* dhcp);
