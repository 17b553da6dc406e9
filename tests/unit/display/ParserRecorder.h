// Test support for the message parser: in-memory SD-card and flash files behind the parser's
// services, and a parser whose callbacks record what they were called with.
#pragma once

#include "SimpleParser.h"

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PARSERTEST_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define PARSERTEST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer both macros do nothing, but they still use their arguments, so callers
// compile without unused-value warnings.
#define PARSERTEST_POISON(p, n) ((void)(p), (void)(n))
#define PARSERTEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace parsertest
{

// An SD-card file: bytes and a read position.
struct FakeFile
{
    std::vector<uint8_t> data;
    size_t position = 0;
    bool closed = false;
    int failReadsAfter = -1; // reads that succeed before every read fails; -1 never
};

// A flash file: its data and header fields.
struct FakeFlash
{
    std::string name;
    std::vector<uint8_t> data;
    // The size reported to the parser. It is separate from data.size(), so a test can make the two
    // disagree.
    int32_t size = 0;
    uint32_t flags = 0;
    // Taken by FlashCopy as the length in place of size when flags contain PARSER_FLASH_DATALEN.
    int32_t secondSize = 0;
    uint32_t sequence = 0; // a new one for every file added, as the monitor's headers carry
};

// The parser's opaque handles are disguised fakes here: an FX_FILE_STRUCT pointer is really a
// FakeFile and a tfshdr pointer really a FakeFlash. The methods cast them back, so a handle from
// anywhere else must not be passed in. File calls return 0 for success and 1 for failure.
class FakeServices : public CParserServices
{
  public:
    uint32_t FileRead(FX_FILE_STRUCT* file, void* buffer, uint32_t size, uint32_t* actual) override
    {
        FakeFile* f = reinterpret_cast<FakeFile*>(file);
        *actual = 0;
        if (f->closed || f->failReadsAfter == 0)
            return 1;
        // With failReadsAfter at 2, two reads take it to 1 and 0, and the third fails above. The
        // count drops before the end-of-data check, so a read at the end uses one up as well.
        if (f->failReadsAfter > 0)
            f->failReadsAfter--;
        // Reading at the end is a failure with an actual count of 0, not a successful empty read.
        if (f->position >= f->data.size())
            return 1;
        // A read near the end is cut short yet succeeds: 10 bytes of data, position 8 and a size
        // of 4 give 2 bytes.
        size_t n = std::min<size_t>(size, f->data.size() - f->position);
        memcpy(buffer, f->data.data() + f->position, n);
        f->position += n;
        *actual = static_cast<uint32_t>(n);
        return 0;
    }
    uint32_t FileSeek(FX_FILE_STRUCT* file, uint32_t offset) override
    {
        FakeFile* f = reinterpret_cast<FakeFile*>(file);
        if (f->closed)
            return 1;
        // An offset beyond the data is clamped to its end and still succeeds; the next read then
        // reports the failure.
        f->position = std::min<size_t>(offset, f->data.size());
        return 0;
    }
    // Closing just sets a flag, so the object outlives the call and a test can inspect it, while
    // later reads and seeks fail.
    void FileClose(FX_FILE_STRUCT* file) override { reinterpret_cast<FakeFile*>(file)->closed = true; }

    const tfshdr* FlashStat(const char* name) override
    {
        auto it = flash.find(name);
        // The handle is the address of the map's own entry. std::map keeps entries in place, so
        // adding other files does not invalidate it.
        return it == flash.end() ? nullptr : Header(it->second);
    }
    int FlashFile(const tfshdr* header, PARSER_FLASH_FILE* file) override
    {
        const FakeFlash* f = reinterpret_cast<const FakeFlash*>(header);
        // This points straight into the entry's vector, so it holds until that entry's data is
        // assigned again.
        file->pData = f->data.data();
        file->lSize = f->size;
        file->dwFlags = f->flags;
        file->lSecondSize = f->secondSize;
        snprintf(file->szName, sizeof(file->szName), "%s", f->name.c_str());
        return 1;
    }
    int FlashCopy(const char* name, uint8_t* buffer, uint32_t size) override
    {
        // An unknown name throws std::out_of_range here instead of returning an error code.
        const FakeFlash& f = flash.at(name);
        size_t n = (f.flags & PARSER_FLASH_DATALEN) ? f.secondSize : f.size;
        // A file too large for the buffer is refused whole, leaving copiedBytes as it was. A
        // negative size also ends here, because it becomes a huge size_t.
        if (n > size)
            return -1;
        // The copy is limited to the bytes that exist, while the return value stays the declared
        // length: a size of 10 over 6 bytes of data copies 6 and returns 10.
        copiedBytes = std::min(n, f.data.size());
        memcpy(buffer, f.data.data(), copiedBytes);
        return static_cast<int>(n);
    }
    void FlashHold(const tfshdr* header, FLASH_HOLD* hold) override
    {
        const FakeFlash* f = reinterpret_cast<const FakeFlash*>(header);
        hold->pHeader = header;
        hold->dwSequence = f->sequence;
        snprintf(hold->szName, sizeof(hold->szName), "%s", f->name.c_str());
    }
    int FlashHeld(const FLASH_HOLD* hold) override
    {
        auto it = flash.find(hold->szName);
        // Adding a file under an existing name reuses its map entry and so its address; the
        // sequence number is what reveals that the content was replaced.
        return it != flash.end() && Header(it->second) == hold->pHeader &&
               it->second.sequence == hold->dwSequence;
    }
    void Log(uint8_t type, const char* text) override { log.push_back(std::to_string(type) + " " + text); }
    int16_t ZoneOffset() override { return zoneOffset; }

    // Adds a flash file; its stored size is the data size unless given.
    FakeFlash& AddFlash(const std::string& name, const std::string& data, uint32_t flags = 0)
    {
        FakeFlash& f = flash[name];
        f.name = name;
        f.data.assign(data.begin(), data.end());
        f.size = static_cast<int32_t>(data.size());
        f.flags = flags;
        f.secondSize = (flags & PARSER_FLASH_DATALEN) ? f.size : 0;
        // Incremented before use, so the first file gets 1 and no added file keeps the default 0.
        f.sequence = ++sequence;
        return f;
    }
    static const tfshdr* Header(const FakeFlash& f) { return reinterpret_cast<const tfshdr*>(&f); }

    std::map<std::string, FakeFlash> flash;
    std::vector<std::string> log;
    int16_t zoneOffset = -300;
    // Bytes moved by the last FlashCopy that was not refused.
    size_t copiedBytes = 0;
    uint32_t sequence = 0;
};

// What the model held when a callback ran.
struct Snapshot
{
    uint32_t holdTime, frameEntry, frameExit, frameHold, frameFg, frameBg, gradientTo, gradientFrom;
    uint32_t frameEntryRate, frameExitRate, frameHoldRate;
    // Ids of the background images, empty when there is none.
    std::string frameImage, windowImage;
    CWindow window;
    CTextFormat format;
    uint32_t colorType, fieldKind;
    // The characters themselves, copied out. The m_pText inside field is still the parser's
    // pointer, and what it points at may change after the callback.
    std::string text;
    CMessage::FIELD_DATA field;
    int16_t zone;
    uint8_t language;
    uint8_t lineIndex;
    COutputDirective output;
};

struct Event
{
    std::string name;
    Snapshot model;
};

// The parser with recording callbacks, its ten image slots and scratch area.
class Recorder : public SimpleParser
{
  public:
    // With the default slot size the slots take MAX_IMAGES times 65536 bytes in one block, and
    // slot 2 starts at byte 131072. The services are installed in the body because the base class
    // is constructed before the services member exists.
    explicit Recorder(uint32_t slotSize = 1 << 16, int height = 16, int width = 64)
        : height(height), width(width), slots(CFrame::MAX_IMAGES * static_cast<size_t>(slotSize)),
          area(slotSize)
    {
        SetServices(&services);
        for (uint32_t i = 0; i < CFrame::MAX_IMAGES; i++)
            m_Message.m_Frame.m_Images[i].AttachBuffer(slots.data() + i * static_cast<size_t>(slotSize),
                                                       slotSize);
        ParserInit(area.data(), slotSize);
    }

    // Poisoning belongs to addresses, not objects, so a tail left poisoned would raise false
    // reports once the memory is reused.
    ~Recorder() override { UnpoisonTail(); }

    // Makes the text buffer behind the end of the text unreadable, so that the sanitizer sees
    // any read past the message's end. Undone before the buffer is written again.
    void PoisonTail()
    {
        UnpoisonTail();
        // The start is remembered because m_pTextEnd may have moved by the time the region is
        // released. The byte at m_pTextEnd itself is poisoned too.
        poisoned = m_pTextEnd;
        PARSERTEST_POISON(poisoned, m_szText + TEXT_BUFFER_SIZE - poisoned);
    }
    void UnpoisonTail()
    {
        // Null means nothing is poisoned, which makes repeated calls harmless.
        if (poisoned != nullptr)
            PARSERTEST_UNPOISON(poisoned, m_szText + TEXT_BUFFER_SIZE - poisoned);
        poisoned = nullptr;
    }

    void OnHorizontalJustification() override { Record("hjust"); }
    void OnWindowFound() override { Record("window"); }
    void OnFrameFound() override { Record("frame"); }
    void OnEndFrame() override { Record("/frame"); }
    void OnEndWindow() override { Record("/window"); }
    void OnEndDimRendering() override { Record("dim"); }
    void OnRenderText(bool render) override { Record(FieldName(render)); }
    void OnLineBreakFound(bool render) override { Record(render ? "br:r" : "br:m"); }
    void OnOutputFound() override
    {
        const COutputDirective& o = m_Message.m_OutputPort;
        // Port 1 with an on time of 5 and an off time of 10 is recorded as "out:1,5,10".
        Record("out:" + std::to_string(o.m_byPortId) + "," + std::to_string(o.m_dwOnTime) + "," +
               std::to_string(o.m_dwOffTime));
    }
    int GetHeight() override { return height; }
    int GetWidth() override { return width; }
    void ClearPrevious() override { Record("clear"); }
    CImage* GetDisplayImage() override { return &displayImage; }

    // The callback names in order.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const Event& e : events)
            names.push_back(e.name);
        return names;
    }
    // The first event whose name begins with the prefix, or null.
    const Event* Find(const std::string& prefix) const
    {
        // The result points into events, so a later callback that grows the vector can invalidate
        // it. An empty prefix matches the first event.
        for (const Event& e : events)
            if (e.name.compare(0, prefix.size(), prefix) == 0)
                return &e;
        return nullptr;
    }

    // Attaches markup as a flash file read in place; 1 when attached.
    int AttachFlash(const std::string& text, const std::string& name = "MSG.FYM", uint32_t flags = 0)
    {
        // SetBuffer may write the text buffer, so the tail has to be readable and writable again
        // first.
        UnpoisonTail();
        FakeFlash& f = services.AddFlash(name, text, flags);
        return SetBuffer(nullptr, FakeServices::Header(f));
    }
    // Attaches markup as an SD-card file.
    int AttachFile(const std::string& text)
    {
        UnpoisonTail();
        // The recorder owns the file and the parser gets a bare pointer, so the object must stay
        // alive while the parser reads from it.
        file = std::make_unique<FakeFile>();
        file->data.assign(text.begin(), text.end());
        return SetBuffer(reinterpret_cast<FX_FILE_STRUCT*>(file.get()), nullptr);
    }
    // Parses frames until the message ends (at most a bound, so a loop shows as a failure).
    int ParseAll(int maxFrames = 50)
    {
        int frames = 0;
        // The bound is tested first, so no further frame is parsed once it is reached. A result
        // equal to maxFrames therefore does not show that the message ended.
        while (frames < maxFrames && ParseNextFrame())
            frames++;
        return frames;
    }

    // Access for tests.
    CMessage& Model() { return m_Message; }
    uint8_t LineIndex() const { return m_byLineIndex; }
    uint32_t ImageCount() const { return m_dwImageCount; }
    uint8_t ImageFailed() const { return m_bImageFailed; }
    using SimpleParser::FindImage;

    FakeServices services;
    std::unique_ptr<FakeFile> file;
    std::vector<Event> events;
    int height, width;
    std::vector<uint8_t> slots, area;
    CImage displayImage;

  private:
    const char* poisoned = nullptr;

    // Builds the event name from the field kind, the pass and the field's values. The text "AB"
    // gives "text:r:AB" when render is true and "text:m:AB" otherwise.
    std::string FieldName(bool render) const
    {
        const char* pass = render ? ":r:" : ":m:";
        const CMessage::FIELD_DATA& f = m_Message.m_Field;
        switch (m_Message.m_dwFieldKind)
        {
        case FIELD_TEXT:
            // The length comes from m_dwTextCount, not from a terminator, and a null pointer gives
            // an empty text.
            return std::string("text") + pass + (f.m_pText ? std::string(f.m_pText, f.m_dwTextCount) : "");
        case FIELD_RTD:
            return std::string("rtd") + pass + std::to_string(f.m_byRtdBuffer) + "," +
                   std::to_string(f.m_wRtdItem) + "," + std::to_string(f.m_byRtdLength) + "," +
                   std::to_string(f.m_byRtdControl) + "," + std::to_string(f.m_byRtdJustification) + "," +
                   std::to_string(f.m_byRtdPartition);
        case FIELD_TIME:
            return std::string("time") + pass + f.m_szFormat;
        case FIELD_TEMPERATURE:
            return std::string("temp") + pass + f.m_szFormat;
        case FIELD_COUNTER:
            return std::string("cntr") + pass + std::to_string(f.m_byNumber) + "," + f.m_szFormat;
        case FIELD_TIMER:
            return std::string("tmr") + pass + std::to_string(f.m_byNumber) + "," + f.m_szFormat;
        case FIELD_HUMIDITY:
            return std::string("hmdty") + pass + f.m_szFormat;
        default:
            return "field" + std::to_string(m_Message.m_dwFieldKind) + pass;
        }
    }

    // Copies the model at the moment of the callback, since the parser goes on changing the same
    // m_Message. A new Snapshot field has to be filled here as well.
    void Record(const std::string& name)
    {
        Event e;
        e.name = name;
        Snapshot& s = e.model;
        const CFrame& fr = m_Message.m_Frame;
        s.holdTime = fr.m_dwHoldTime;
        s.frameEntry = fr.m_dwEntryEffect;
        s.frameExit = fr.m_dwExitEffect;
        s.frameHold = fr.m_dwHoldEffect;
        s.frameFg = fr.m_dwForegroundColor;
        s.frameBg = fr.m_dwBackgroundColor;
        s.gradientTo = fr.m_dwGradientTo;
        s.gradientFrom = fr.m_dwGradientFrom;
        s.frameEntryRate = fr.m_dwEntryRate;
        s.frameExitRate = fr.m_dwExitRate;
        s.frameHoldRate = fr.m_dwHoldRate;
        s.frameImage = fr.m_pBackgroundImage ? fr.m_pBackgroundImage->m_szId : "";
        s.windowImage =
            m_Message.m_Window.m_pBackgroundImage ? m_Message.m_Window.m_pBackgroundImage->m_szId : "";
        s.window = m_Message.m_Window;
        s.format = m_Message.m_TextFormat;
        s.colorType = m_Message.m_dwColorType;
        s.fieldKind = m_Message.m_dwFieldKind;
        s.field = m_Message.m_Field;
        s.text = m_Message.m_Field.m_pText
                     ? std::string(m_Message.m_Field.m_pText, m_Message.m_Field.m_dwTextCount)
                     : "";
        s.zone = m_Message.m_nTimeZoneOffset;
        s.language = m_Message.m_byLanguage;
        s.lineIndex = m_byLineIndex;
        s.output = m_Message.m_OutputPort;
        events.push_back(std::move(e));
    }
};

// Joins names for readable failure messages.
inline std::string Join(const std::vector<std::string>& names)
{
    // The separator goes in front of each name but the first: "frame" and "/frame" become "frame |
    // /frame", and an empty list gives an empty string.
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : " | ") + n;
    return s;
}

} // namespace parsertest
