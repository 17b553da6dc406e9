// Least form until the link bring-up is built: no link.
#include "EthernetLink.h"

int Init_Ethernet_Link()
{
    return -3;
}
