// "xum": the firmware's debug command tree, one of the console commands the firmware adds to the
// boot monitor's interpreter. Alone it prints its banner; "xum -d <group> <command> [X [Y [Z]]]"
// runs one debug operation of a subsystem (the groups "sd", "zentrion", "sk4", "2x14", "system",
// "autoup" and "ulvo"); any other group word prints the menu.
#pragma once

// The monitor's command handler: word count and words; always 0.
int XumCmd(int argc, char** argv);
