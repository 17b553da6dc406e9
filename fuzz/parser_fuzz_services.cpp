// The message parser's default services in the fuzz build, which leaves out the firmware's
// binding: every target hands the parser its own, so this one only answers "no file". The
// parser's long loops offer the processor at preemption points; with no kernel here, nothing
// waits for it.
#include "parser_fuzz.h"

#include "ppc405.h"

void ppcPreemptionPoint(void) {}

CParserServices& CParserServices::Default()
{
    static parserfuzz::Services s_Services;
    return s_Services;
}
