// The pieces the UploadDataset is written with: element tags that wait until a value is written
// inside them, and the value line that answers one read command at one place of the sign.
#pragma once

#include "DiagScheduleEntry.h"
#include "NetBuffer.h"

#include <cstdint>

// A value line is formatted into this many bytes, its terminator included.
#define DIAG_UPLOAD_LINE_SIZE 320
// Bytes of the area a value is read into.
#define DIAG_UPLOAD_VALUE_SIZE 128
// Room for one formatted opening tag.
#define DIAG_UPLOAD_TAG_SIZE 40

// Value types of a read command (how the value area is to be read).
#define DIAG_RT_UINT64 8
#define DIAG_RT_UINT8 9
#define DIAG_RT_UINT16 10
#define DIAG_RT_UINT32 12
#define DIAG_RT_FLOAT 16
#define DIAG_RT_TEXT 32
#define DIAG_RT_INT8 49
#define DIAG_RT_INT16 50
#define DIAG_RT_INT32 51

// Appends the line that answers the command with the value in the area (DIAG_UPLOAD_VALUE_SIZE
// bytes, numbers most significant byte first) and its status byte. A value type without a
// text form writes nothing. Texts are escaped for the attribute and cut, at a whole character,
// so that the line fits its DIAG_UPLOAD_LINE_SIZE bytes. Result of the append; 1 when nothing
// had to be written.
uint32_t AddXmlValues(CNetBuffer& rBuffer, CDiagScheduleEntry* pEntry, unsigned char* pbyValue,
                      unsigned char byStatus);
// Writes a pending opening tag and empties it, so that it is written once. Result of the
// append; 1 when the tag was already written.
uint32_t AddXmlPrefix(CNetBuffer& rBuffer, char* szTag);
// Writes the closing tag when the opening tag was written (it is then empty). Result of the
// append; 1 when nothing had to be written.
uint32_t AddXmlSuffix(CNetBuffer& rBuffer, char* szTag, char* szClose);
