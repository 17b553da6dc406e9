// The three-letter effect codes and their look-ups (case-sensitive prefix match).
#include "effect_codes.h"

#include <cstring>

namespace
{
// The place in the table is the effect id, so the order must not change: RenderEffect tests ids
// such as 56 and 57 ("RC1", "RC2") by number. "RDM" stands at both 62 and 81.
const char* const s_EffectCodes[] = {
    "INS", "BLA", "CSC", "VLT", "VRT", "VUP", "VDN", "RLT", "RRT", "RUP", "RDN", "SLT", "SRT", "SUP",
    "SDN", "WLT", "WRT", "WUP", "WDN", "WIN", "WOT", "WCL", "WOP", "ULT", "URT", "UUP", "UDN", "UIN",
    "UOT", "UCL", "UOP", "ZOT", "ZOC", "ZOB", "ZIT", "ZIC", "ZIB", "PBL", "PBR", "PTL", "PTR", "SVN",
    "SVW", "SLM", "RAD", "KLD", "KSD", "KSP", "KZZ", "KDI", "WDO", "WDI", "GRA", "FAD", "SHN", "SHW",
    "RC1", "RC2", "RL1", "RL2", "RR1", "RR2", "RDM", "TLR", "TRL", "TTB", "TBT", "GRD", "GRL", "GRR",
    "WV1", "HST", "HTW", "HF1", "HF2", "HF3", "HB1", "HB2", "HB3", "HB4", "RMB", "RDM",
};
// Catches a code added or dropped without changing the count, but not two codes swapped.
static_assert(sizeof(s_EffectCodes) / sizeof(s_EffectCodes[0]) == EFFECT_CODE_COUNT);

// First id in [first, last] whose code begins pszCode, or dwNone.
uint32_t FindCode(const char* pszCode, uint32_t dwFirst, uint32_t dwLast, uint32_t dwNone)
{
    if (pszCode == nullptr)
        return dwNone;
    for (uint32_t id = dwFirst; id <= dwLast; id++)
    {
        // Only the code's own length is compared, so "WIN" followed by other text still gives 19,
        // while a cut "WI" fails at its terminator.
        if (strncmp(pszCode, s_EffectCodes[id], strlen(s_EffectCodes[id])) == 0)
            return id;
    }
    return dwNone;
}
} // namespace

const char* GetEffectCode(uint32_t dwId)
{
    return dwId < EFFECT_CODE_COUNT ? s_EffectCodes[dwId] : "";
}

uint32_t GetEntryEffectIdentifier(const char* pszCode)
{
    return FindCode(pszCode, 0, EFFECT_LAST_ENTRY, EFFECT_INS);
}

uint32_t GetExitEffectIdentifier(const char* pszCode)
{
    return FindCode(pszCode, 0, EFFECT_LAST_ENTRY, EFFECT_INS);
}

uint32_t GetHoldEffectIdentifier(const char* pszCode)
{
    // Starting at 63 passes over the entry "RDM" at 62, so the same text gives 81 here.
    return FindCode(pszCode, EFFECT_TLR, EFFECT_CODE_COUNT - 1, EFFECT_HST);
}
