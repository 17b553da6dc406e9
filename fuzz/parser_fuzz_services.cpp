// The message parser's default services in the fuzz build, which leaves out the firmware's
// binding: every target hands the parser its own, so this one only answers "no file".
#include "parser_fuzz.h"

CParserServices& CParserServices::Default()
{
    static parserfuzz::Services s_Services;
    return s_Services;
}
