// The node firmware loader of the fourth-generation module link: it prepares the display for the
// transfer, reads an Intel HEX image (a 96-byte image header in a type-5 first record, the data in
// type-0 records), sends it through the link logic's boot buffer, hands over to the diagnostics'
// bootload polling, walks the nodes for their load status and puts the display back at the end.
// A member of the display driver.
#pragma once

#include "IntelHexParser.h"
#include "flash_hold.h"
#include "fx_api.h"

#include <cstdint>

class CDisplayDriver;

#define SK4_BOOT_HEADER_SIZE 96
#define SK4_BOOT_PASS_WORDS 0x3FFFEu // words of one pass through the boot buffer
#define SK4_BOOT_PASSES 10
#define SK4_BOOT_DATA 0xF0500054u    // boot-buffer data word
#define SK4_BOOT_CONTROL 0xF0500058u // boot-buffer control
#define SK4_BOOT_FILL 1u
#define SK4_BOOT_SEND 3u
#define SK4_BOOT_IDLE 0u
#define SK4_OUTPUT_PORT0_WORD 0xF050002Cu
#define SK4_OUTPUT_PORT1_WORD 0xF0500030u
#define SK4_REVERSE_PORT0_WORD 0xF050003Cu
#define SK4_REVERSE_PORT1_WORD 0xF0500040u
#define SK4_BOOT_FRAME_TYPE 0x100u
#define SK4_CARD_IMAGE_LIMIT 0x7FFF34u // an image on the SD card this large or larger is refused
#define SK4_CARD_HEADER_SIZE 204u      // the flash-style header put before an image read from the card
#define SK4_BOOT_UNKNOWN_TYPE 65535u
#define SK4_DISPLAY_MODE_BOOTLOAD 16

class CSarnik4Bootload
{
  public:
    CSarnik4Bootload();
    virtual ~CSarnik4Bootload() {}

    void Attach(CDisplayDriver* pDriver) { m_pDriver = pDriver; }

    // Loads a node image (from the SD card when it is there, else from flash) into the display's
    // MLCs: 1 started (the image has been sent), 0 not started (no image header, not an MLC
    // image, too large), -1 no such image, one that cannot be read whole, or a flash image
    // replaced or deleted before it was sent. bRemoveAfter deletes the image once the nodes have
    // all reported a good load.
    int Bootload_Device(const char* szName, bool bRemoveAfter);
    // Sends an image through the boot buffer and starts the bootload polling.
    void Send_Bootloader_Frames(const tfshdr* pFile, unsigned char byDebug);
    // The console's form for a flash file by name.
    void Send_Bootloader_Frames(const char* szName, unsigned char byDebug);
    void Set_Diag_Node_Type(unsigned short wType) { m_wDiagNodeType = wType; }
    // Reads the image header into m_abyHeader: 0 read, -1 no type-5 first record.
    int Get_Bootload_File_Info(const tfshdr* pFile, unsigned char byVerbosity);
    // Device type of the image header's Hardware ID (65535 unknown); sets the kind and
    // location texts.
    unsigned short Get_Bootload_Device_Type();
    static uint32_t Calculate_Checksum(const uint16_t* pwWords, uint32_t dwCount);
    // One step of the status walk: 1 a request was queued, 0 none this step, 2 the walk is done.
    unsigned char Bootload_Node_Status_Request();
    // Puts the display and the link back; with the remove-after flag and a good load, deletes
    // the image.
    void Bootload_Complete();
    // Words the image's type-0 and type-5 records fill, or -1 when a record cannot be read or
    // the end-of-file record is missing.
    int32_t Image_Words(const tfshdr* pFile);
    bool IsInProgress() const { return m_bInProgress != 0; }

    unsigned short m_wDiagNodeType; // device type of the nodes asked for status
    CIntelHexParser m_HexParser;
    uint8_t m_abyHeader[SK4_BOOT_HEADER_SIZE]; // the image header as sent
    unsigned short m_wDeviceType;
    char m_szKind[20];
    char m_szLocation[20];
    unsigned short m_wSavedMode;
    unsigned short m_wSavedSubMode;
    uint8_t m_bSettling;    // set for the first 500 ticks of a bootload
    uint8_t m_bRemoveAfter; // delete the image after a good load
    char m_szImageName[110];
    unsigned short m_wSavedFrameRate;
    uint8_t m_bInProgress;  // from the display's change to the bootload mode until it is put back
    uint8_t m_bRateChanged; // the link frame rate was lowered for the transfer
    bool m_bFromCard;       // the image being loaded was read from the SD card
    ULONG64 m_qwCardVersion; // the version of the card file it was read from
    // The flash file being sent (nothing for an image read from the card): it is read, and
    // removed after the load, only while it is still that file, as a file replaced or deleted
    // meanwhile loses its bytes.
    FLASH_HOLD m_FlashImage;
    uint8_t m_bImageLost; // the load stopped because its flash image was replaced or deleted

  private:
    // One pass through the boot buffer, every record read only while the image is still there
    // (each word written lets other threads run); false when it went.
    bool SendPass(const tfshdr* pFile, bool bHeaderFromRecord);
    // Whether the flash image is still its file (always, for an image that is not held: one
    // read from the card into a buffer).
    bool ImageStillThere() const;
    // The ten passes while the image is still there; false, with the display and the link put
    // back, when it went.
    bool SendPasses(const tfshdr* pFile, bool bHeaderFromRecord);
    // Deletes the image of a good load with the remove-after flag.
    void RemoveImage();
    // Ends a load whose flash image was replaced or deleted before all of it was sent.
    void StopForLostImage();
    void RestoreFrameRate();
    // Display mode, calibration face, header print-out and device type; 0 an MLC image
    // that can be sent, else the result to give.
    int PrepareImage(const tfshdr* pFile);

    CDisplayDriver* m_pDriver;
};
