// Bringing the Ethernet port up: the "Comm Tasks" thread calls this at start and then at least
// 10 seconds apart until it succeeds.
#pragma once

// 0 when the link is present and the TCP/IP stack started; -1 when the PHY could not be read and
// the Ethernet controller's reset failed; -2 when the link is present but the stack did not
// start; -3 when there is no link.
int Init_Ethernet_Link();
