// The debug command tree, first form: the banner only.
#include "XumCmd.h"

#include "mon_services.h"

int XumCmd(int argc, char**)
{
    if (argc == 1)
        mon_printf("Morvane Xum\r\n");
    return 0;
}
