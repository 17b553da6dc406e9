// The boot loader and the display-logic images carried inside the firmware, each a zlib stream
// made at build time.
#pragma once

#include <cstdint>

struct BUILTIN_IMAGE
{
    const char* szName;      // the flash file it is stored as
    const uint8_t* pbyData;  // the zlib stream
    uint32_t dwSize;         // bytes of the stream
    uint32_t dwInflatedSize; // bytes of the image
};

extern const BUILTIN_IMAGE g_BootLoaderImage;     // "QF20108.BIN"
extern const BUILTIN_IMAGE g_LogicImageQF20101;   // "QF20101.RBF"
extern const BUILTIN_IMAGE g_LogicImageKM4069185; // "KM4069185.RBF", also for names without an image
extern const BUILTIN_IMAGE g_LogicImageQP2010801; // "QP2010801.RBF"
extern const BUILTIN_IMAGE g_LogicImageQF20102;   // "QF20102.RBF"
extern const BUILTIN_IMAGE g_LogicImageQP2010401; // "QP2010401.RBF"
