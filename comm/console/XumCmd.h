// "xum": the firmware's debug command tree, one of the console commands the firmware adds to the
// boot monitor's interpreter.
#pragma once

// The monitor's command handler: word count and words; always 0.
int XumCmd(int argc, char** argv);
