// The message parser: reads a message file frame by frame into the message model and reports
// what it finds to the display through virtual callbacks. Tag markup, the images after the
// message text, ".OGR" graphics and the older control-code (".OMS") messages.
#pragma once

#include "Message.h"
#include "ParserServices.h"

#include <cstdint>

class SimpleParser
{
  public:
    static constexpr uint32_t TEXT_BUFFER_SIZE = 3145728;
    static constexpr int32_t MAX_FLASH_LENGTH = 1000000; // unpacked flash messages must stay below
    static constexpr uint32_t MAX_DESCRIPTOR = 104;      // characters of an image descriptor
    static constexpr uint32_t ID_SIZE = 21;              // image ids: 20 characters and a zero
    static constexpr uint32_t GRAPHIC_ID_LENGTH = 17;    // graphic ids of control-code messages

    // An image descriptor of the image section.
    struct IMAGE_RECORD
    {
        int32_t lHeight;
        int32_t lWidth;
        int32_t lBits;
        int32_t lOptions;
        int32_t lLength;
        uint8_t bHasOptions;
        char szId[ID_SIZE];
    };

    SimpleParser();
    virtual ~SimpleParser();

    // Callbacks, implemented by the display.
    virtual void OnHorizontalJustification() = 0;
    virtual void OnWindowFound() = 0;
    virtual void OnFrameFound() = 0;
    virtual void OnEndFrame() = 0;
    virtual void OnEndWindow() = 0;
    virtual void OnEndDimRendering() = 0;
    virtual void OnRenderText(bool bRender) = 0;
    virtual void OnLineBreakFound(bool bRender) = 0;
    virtual void OnOutputFound() = 0;
    virtual int GetHeight() = 0;
    virtual int GetWidth() = 0;
    virtual void ClearPrevious() = 0;
    virtual CImage* GetDisplayImage() = 0;

    // Attaches a message: an open SD-card file or a flash file header, exactly one of them.
    // 1 when the message can be parsed.
    int SetBuffer(FX_FILE_STRUCT* pFile, const tfshdr* pHeader);
    // The scratch area used to inflate and unpack images; every image slot has the same size.
    int ParserInit(uint8_t* pArea, uint32_t dwSize);
    // Chooses the frame that ParseNextFrame parses (1-based), 0 for none; 0 when fewer exist.
    int SetFrame(uint32_t dwFrame);
    // 1 when a frame ended, 0 when the message has no further frame.
    int ParseNextFrame();
    int ParseCurrentFrame();
    void InitializeWindow();
    void InitializeFrame();

    // Images.
    CImage* FindImage(const char* pszId);
    int ImageTagHandler(CImage* pImage, const char* pText, uint32_t dwLength);
    // Reads a descriptor ("<IM .../>"); 1 when it is one.
    static int ParseImageDescriptor(const char* pText, uint32_t dwLength, IMAGE_RECORD* pRecord);
    // Unpacks 1, 2 or 3-bit pixels to one byte each; 0 when the result would not fit.
    static int UncompressNoShaded(const uint8_t* pSource, uint32_t dwLength, uint8_t* pDest,
                                  uint32_t dwDestSize, uint32_t* pdwUnpacked, uint8_t byBits);
    // Rewrites an image section with plain, unpacked data; *pdwLength in: section bytes, out:
    // bytes written.
    static int ProcessImages(uint32_t* pdwLength, const uint8_t* pSource, uint8_t* pDest,
                             uint32_t dwDestSize);

    // The font that a control-code font digit selects on a display of the given height.
    static const char* GetFontByCode(uint8_t byCode, int nHeight);

    void SetServices(CParserServices* pServices);

  protected:
    // Scanning, bounded by pEnd.
    static bool FindChar(const char*& p, const char* pEnd, char c);
    static bool RemoveChar(const char*& p, const char* pEnd, char c);
    static const char* GetAttribute(const char*& p, const char* pEnd, const char* pszName);
    const char* GetElement();

    int ParseFrame(const char* pStart);
    int FindBinaryOffset();
    int FindBinaryOffset(const uint8_t* pSource, uint32_t dwLength);

    // Markup.
    int ParseMarkupFrame(const char* pStart);
    bool IsElement(const char* pName, const char* pszElement) const;
    void CollectText(const char* p);
    void FlushPendingText();
    void RetagColors();
    uint32_t ParseColor(const char* pValue, bool bTagged, uint32_t dwCurrent);
    uint32_t RandomColor(uint32_t dwCurrent) const;
    bool SkipToTagEnd(const char* pName);
    void MessageTagHandler(const char* pName);
    bool FrameTagHandler(const char* pName);
    bool WindowTagHandler(const char* pName);
    // The entry, exit and hold rates and effects of a frame or a window; true when the attribute
    // at p is one of them (p is then past it).
    template <class T> bool TransitionAttribute(const char*& p, T& target);
    void FontTagHandler(const char* pName);
    void FieldTagHandler(const char* pName, uint32_t dwKind, uint32_t dwNameLength);
    void RtdTagHandler(const char* pName);
    void FlashTagHandler(const char* pName);
    void OutTagHandler(const char* pName);
    void JustifyTagHandler(const char* pName);
    void TabTagHandler(const char* pName);
    void LineBreakHandler();
    void ShadowTagHandler(const char* pName);
    void OutlineTagHandler(const char* pName);
    void SkipComment();
    void CloseFile();
    CLine& CurrentLine();

    // Images.
    CImage* FindImage(const char* pId, const char* pEnd);
    int LoadImages(const char* pszId, CImage* pImage);
    int LoadFileXImage(const char* pszId, CImage* pImage);
    int LoadBinaryImage(const char* pszId, CImage* pImage);
    int LoadImage(const char* pszId);
    int DecodeBinaryImage(CImage* pImage, const IMAGE_RECORD& record, const uint8_t* pData);
    int ReadFileImage(CImage* pImage, const IMAGE_RECORD& record);
    int ReadFileDescriptor(IMAGE_RECORD* pRecord);
    int NextBinaryRecord(IMAGE_RECORD* pRecord, const uint8_t** ppData);
    int ReadFile(uint8_t* pBuffer, uint32_t dwSize);
    int SeekFile(uint32_t dwOffset);
    static void FillImage(CImage* pImage, const IMAGE_RECORD& record, uint32_t dwSize);

    // Control codes.
    struct CONTROL_STATE
    {
        bool bFirstRow;
        bool bRender;
        uint32_t dwPreviousRow;
        bool bPositioned; // a positioned segment ("c") is open
        bool bJustified;  // the rest of the line is a justified segment
    };
    int ParseControlCodeFrame(const char* pStart);
    int ControlRowStart(CONTROL_STATE& state);
    int ControlRowEnd(CONTROL_STATE& state);
    int ControlEscape(CONTROL_STATE& state);
    int ControlGraphic();
    void ControlLineFormat(bool bSetFont);
    void OpenLineWindow();
    void RenderPending(bool bRender);
    bool IsFieldPending() const;
    void ResetControlWindow();

    uint8_t m_byLineIndex;
    CMessage m_Message;
    uint8_t m_bInWindow;
    const char* m_pTextEnd;
    const char* m_pTextStart;
    const char* m_pFrameStart;
    const char* m_pWindowStart;
    const char* m_pPosition;
    const char* m_pElementStart; // the "<" of the element last found
    const uint8_t* m_pImageRead;
    const uint8_t* m_pImageEnd;
    const uint8_t* m_pImageSection;
    uint32_t m_dwSelectedFrameOffset;
    uint8_t m_bFromFile;
    uint8_t m_bNewFrameSelected;
    uint32_t m_dwImageCount;
    uint8_t m_bRenderPass;  // the window's text is drawn, not measured
    uint8_t m_bImageFailed; // an image of the running message could not be read
    uint8_t* m_pImageArea;
    uint32_t m_dwImageAreaSize;
    uint32_t m_dwFileLength;
    FX_FILE_STRUCT* m_pFile;
    uint32_t m_dwImageSectionOffset;
    uint32_t m_dwFileOffset; // where the next read of the SD-card file starts
    uint32_t m_dwLineCounter;
    uint8_t m_bRowSeen;
    uint8_t m_bTextTouched; // used by the display: the text layer was cleared in this tick
    // Used by the display: the pass met something that may draw otherwise at the next pass (a
    // random colour, an image read); the display clears it before the passes it looks at.
    uint8_t m_bPassVaries;
    uint8_t m_bControlCode;
    // A message read in place from the flash, held so that the image section is read only while
    // it is still the file's (a replaced or deleted file's bytes may go).
    FLASH_HOLD m_FlashHold;
    CParserServices* m_pServices;
    char m_szText[TEXT_BUFFER_SIZE]; // the message text, or the whole control-code file
};
