// Stand-in for the modem check until it is built: no modem answers.
#include "Comm.h"

int CComm::CheckForModem()
{
    return 0;
}

int CComm::InitModem(bool)
{
    return 0;
}
