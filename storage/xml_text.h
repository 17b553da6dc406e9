// Attribute text of the settings in the files the controller writes and reads back itself
// (CONFIG.XML, SYSTEM.XML): escaped so that any setting leaves the file well formed and reads
// back as the same text.
#pragma once

#include <cstdint>

// Room an escaped text may need per byte of the setting ("&quot;", "&#255;").
#define XML_TEXT_ESCAPE_FACTOR 6u

// Writes the text into pOut (at most nSize - 1 characters and a terminator): "&", "<", ">" and
// '"' become entities; UTF-8 sequences stay as they are (the reader hands settings over as
// UTF-8); any other byte from 0x80 becomes the character reference of the same code; control
// characters (which no setting may hold) become "?". A piece that does not fit whole ends the
// text. Returns the characters written.
uint32_t xml_escape_setting(const char* szText, char* pOut, uint32_t nSize);

// Length of the well-formed UTF-8 sequence at p whose lead byte is from 0x80 (no overlong forms,
// no surrogates, nothing beyond U+10FFFF), or 0 when there is none.
uint32_t xml_utf8_length(const char* p);
