// Whole files on the SD card for the readers that take a file at once (the XML files, the
// system manager's whole-file read): read into a caller's buffer, written whole, and delete.
#pragma once

#include <cstdint>

// Results of card_read_file.
#define CARD_FILE_OK 0        // the whole file is in the buffer
#define CARD_FILE_MISSING 1   // the file does not open on the card
#define CARD_FILE_TOO_LARGE 2 // the file has dwSize bytes or more; nothing usable was read
#define CARD_FILE_ERROR 3     // the card failed while reading

// Reads the file into pBuffer (dwSize bytes); on CARD_FILE_OK *pdwRead is its length, which is
// below dwSize. Callers ask CSystemManager::IsCardReady first.
int card_read_file(const char* szName, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead);
// 1 when the file opens on the card.
int card_file_exists(const char* szName);
// Writes the file anew with the dwLength bytes at pData: 1 when the card holds it whole. A copy
// the card could not take whole is removed rather than left short. Callers ask
// CSystemManager::IsCardReady first.
int card_write_file(const char* szName, const uint8_t* pData, uint32_t dwLength);
// Deletes the file from the card when the card is ready; 0 when deleted.
int card_delete_file(const char* szName);
