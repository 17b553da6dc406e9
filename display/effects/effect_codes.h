// The three-letter effect codes of message markup and their look-ups: an effect id is the
// index of its code in the table.
#pragma once

#include <cstdint>

const uint32_t EFFECT_CODE_COUNT = 82;

const uint32_t EFFECT_INS = 0;
const uint32_t EFFECT_BLA = 1;
const uint32_t EFFECT_RANDOM = 62; // "RDM" as an entry or exit effect
const uint32_t EFFECT_TLR = 63;    // first of the travelling effects
const uint32_t EFFECT_TRL = 64;
const uint32_t EFFECT_TTB = 65;
const uint32_t EFFECT_TBT = 66;
const uint32_t EFFECT_LAST_ENTRY = 70; // ids 0-70 are entry and exit effects
const uint32_t EFFECT_HST = 71;        // hold still: the default hold effect
const uint32_t EFFECT_HF1 = 73;
const uint32_t EFFECT_RANDOM_HOLD = 81; // "RDM" as a hold effect

// The code of an id ("" for an id outside the table).
const char* GetEffectCode(uint32_t dwId);

// Id of the first entry/exit effect (0-70) whose code begins the text; 0 when none does.
uint32_t GetEntryEffectIdentifier(const char* pszCode);
uint32_t GetExitEffectIdentifier(const char* pszCode);
// Id of the first hold effect (63-81) whose code begins the text; 71 when none does.
uint32_t GetHoldEffectIdentifier(const char* pszCode);
