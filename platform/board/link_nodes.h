// The module-link nodes of a sign, behind the link logic's diagnostic FIFO: the nodes that the
// loaded translation table declares answer by default, and a script (JSON) gives single nodes
// their own answer words and faults.
//
// Default nodes: once the firmware has loaded a translation table into the logic, the table file
// is found in flash (the file whose data words are the ones loaded) and every node its port
// records count (logic cards, panel controllers, MLCs, pixel-driver cards, repeaters, modules,
// ISACs; address 0 to count - 1 on that port) answers its static, dynamic and created queries
// the way a healthy sign's nodes do: an MLC's static answer gives its node record (module counts,
// pixels per data line, ISAC count) and a pixel-driver card's its eight configuration values,
// temperatures read 25 degrees C, and an MLC's dynamic answer carries a running node-check count.
//
// Script (signfw --link-nodes FILE, or link_script_nodes for in-process tests):
//   {"nodes": [{"port": 0, "type": "mlc", "address": 1, ...}, ...]}
// type: "logic", "panel", "mlc", "plc", "repeater", "module", "isac" or the type number 0-6.
// Each node starts from its default answers (zero words when the table does not declare it) and
// may add:
//   "answers": {"2": [w9, w10, ...]}     a query's whole answer data (answer words 9 on)
//   "words": {"1": {"23": 99}}           single answer words of a query's answer (word 9 on)
//   "dead": true                         never answers
//   "slow": N                            answers N ticks late
//   "wrong_address": A                   answers with address A instead of its own
//   "crc": true                          its answers come with the CRC error status bit
//   "locked": "read" | "write" | "both"  the answer's lock flags
//   "keeps_config": true                 takes configuration writes but keeps its answers
// Numbers are decimal or "0x..." strings; a value must fit 16 bits (addresses and ports too).
// A second member "zentrion" lays out the Zentrion module grid (zentrion_grid.h):
//   "zentrion": [{"row": 0, "column": 0, "id": "0x61", "level": 3, "checksum": 0, "revision": 1}]
#pragma once

#include "link_logic.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board
{

// Nodes the loaded table declares answer (off until asked: in-process tests script their own).
void link_use_table_nodes(bool on);
// Reads a script: "" when it was taken, else what is wrong with it (nothing is taken then). A
// later script replaces an earlier one; nodes that answered already start again.
std::string link_script_nodes(const std::string& json);
std::string link_script_nodes_file(const std::string& path);
void link_clear_script();

namespace linknodes
{
// For the link logic model, called with the models' lock held.
void table_loaded(const std::vector<uint32_t>& data_words); // a translation table was loaded
void forget();                                               // the logic starts again
LinkNode* find(int port, uint32_t type, uint32_t address);   // null: no such node
} // namespace linknodes

} // namespace board
