// The display as the controller holds it (g_Display): the display core with its fonts, message
// loading from the playlist (SD card or flash), frames shown on request, and the swap of a
// message file uploaded while its old copy was showing.
#pragma once

#include "Display.h"
#include "FynOstrelFontManager.h"
#include "fx_api.h"

#include <cstddef>
#include <cstdint>

#define DISPLAY_TRANSFER_NAME_SIZE 110

class CFynDisplay : public CDisplay
{
  public:
    CFynDisplay();
    ~CFynDisplay() override;

    // Attaches the next message of the playlist to the parser: 1 when one is attached. A file
    // that cannot be parsed is removed from the playlist and logged; one that cannot be opened
    // is only skipped.
    int LoadNextMessage() override;
    // Shows frame dwFrame of the current message (no name) or of the named message, which is
    // put in the playlist: 0 done, 1 busy or load error, 2 no such frame. Mode 1 leaves only
    // that message in the playlist and stops the schedule.
    int SelectFrame(uint32_t dwFrame, uint8_t byMode, const char* pszName);
    COstrelFont* GetOstrelFont(const char* pszName) override;
    // The name under which an upload of a message that is showing waits for the display's
    // next load: the extension of the last part of the name (from its last '.') becomes
    // ".TMP". False when the name has no extension or the result does not fit nSize bytes.
    static bool UploadSwapName(const char* pszMessage, char* pszSwap, size_t nSize);
    // At start: every upload that waited for its message (in the playlist) to stop showing
    // takes the message's name.
    void SwapInWaitingUploads();
    // The start-up information pages, one per call: 0 while pages remain, 1 when they have
    // ended (the display is then blank).
    int DisplayBootSequence() override;
    // The notice shown while the flash is cleaned up; 1.
    int DisplayDefrag() override;

    CFynOstrelFontManager m_FontManager;
    char m_szTransferName[DISPLAY_TRANSFER_NAME_SIZE]; // flash file a protocol transfer writes
    uint32_t m_dwSelectedEntryId;                      // the playlist entry SelectFrame inserted last
    FX_FILE m_MessageFile;                             // the SD-card message being parsed

  private:
    // The message's file, opened on the card and attached; 0 when it cannot be opened.
    bool OpenCardMessage(bool* pbAttached);
    // An uploaded copy of the message (NAME.TMP) takes the place of its file (NAME.FYM). False
    // when the copy waits and could not be swapped now (a reader holds the file).
    bool SwapInUpload(const char* pszMessage);
    void CloseMessageFile();
    // One page of text at the top left of the blank display, in the system font.
    void ShowPage(const char* pszText);

    char m_szUnopenedName[DISPLAY_NAME_SIZE]; // the last message whose file would not open
    char m_szSwapPending[DISPLAY_NAME_SIZE];  // a message whose waiting upload could not be swapped
};
