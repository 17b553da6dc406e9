// The message parser's fuzz harness: the markup parser, the image decoder and the control-code
// parser run over one input each, from every source a message can come from. The callbacks
// read everything the parser hands them (text runs, image pixels), so that a run, a pointer or
// an image size that leaves its buffer shows under AddressSanitizer. Used by the fuzz targets
// and by the unit test that replays their seed corpus.
#pragma once

#include "SimpleParser.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PARSERFUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PARSERFUZZ_ASAN 1
#endif
#endif
#ifdef PARSERFUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace parserfuzz
{

// Files that the parser reads: one SD-card file and flash files, all exact-size heap blocks.
class Services : public CParserServices
{
  public:
    struct File
    {
        std::vector<uint8_t> data;
        size_t position = 0;
    };

    uint32_t FileRead(FX_FILE_STRUCT* file, void* buffer, uint32_t size, uint32_t* actual) override
    {
        File* f = reinterpret_cast<File*>(file);
        *actual = 0;
        if (f->position >= f->data.size())
            return 1;
        size_t n = std::min<size_t>(size, f->data.size() - f->position);
        memcpy(buffer, f->data.data() + f->position, n);
        f->position += n;
        *actual = static_cast<uint32_t>(n);
        return 0;
    }
    uint32_t FileSeek(FX_FILE_STRUCT* file, uint32_t offset) override
    {
        File* f = reinterpret_cast<File*>(file);
        f->position = std::min<size_t>(offset, f->data.size());
        return 0;
    }
    void FileClose(FX_FILE_STRUCT*) override {}

    struct Flash
    {
        std::string name;
        std::vector<uint8_t> data;
        uint32_t flags = 0;
    };
    const tfshdr* FlashStat(const char* name) override
    {
        auto it = flash.find(name);
        return it == flash.end() ? nullptr : reinterpret_cast<const tfshdr*>(&it->second);
    }
    int FlashFile(const tfshdr* header, PARSER_FLASH_FILE* file) override
    {
        const Flash* f = reinterpret_cast<const Flash*>(header);
        file->pData = f->data.data();
        file->lSize = static_cast<int32_t>(f->data.size());
        file->dwFlags = f->flags;
        file->lSecondSize = (f->flags & PARSER_FLASH_DATALEN) ? file->lSize : 0;
        snprintf(file->szName, sizeof(file->szName), "%s", f->name.c_str());
        return 1;
    }
    int FlashCopy(const char* name, uint8_t* buffer, uint32_t size) override
    {
        const Flash& f = flash.at(name);
        if (f.data.size() > size)
            return -1;
        if (!f.data.empty())
            memcpy(buffer, f.data.data(), f.data.size());
        return static_cast<int>(f.data.size());
    }
    // The files never change while a message is parsed.
    void FlashHold(const tfshdr* header, FLASH_HOLD* hold) override
    {
        hold->pHeader = header;
        hold->dwSequence = 0;
        snprintf(hold->szName, sizeof(hold->szName), "%s",
                 reinterpret_cast<const Flash*>(header)->name.c_str());
    }
    int FlashHeld(const FLASH_HOLD* hold) override { return FlashStat(hold->szName) == hold->pHeader; }
    void Log(uint8_t, const char*) override {}
    int16_t ZoneOffset() override { return 60; }

    Flash& Add(const std::string& name, const uint8_t* data, size_t size, uint32_t flags = 0)
    {
        Flash& f = flash[name];
        f.name = name;
        f.data.assign(data, data + size);
        f.data.shrink_to_fit();
        f.flags = flags;
        return f;
    }

    std::map<std::string, Flash> flash;
};

class Parser : public SimpleParser
{
  public:
    Parser(uint32_t slotSize, int height, int width) : height(height), width(width)
    {
        SetServices(&services);
        for (uint32_t i = 0; i < CFrame::MAX_IMAGES; i++)
        {
            slots[i].reset(new uint8_t[slotSize]);
            m_Message.m_Frame.m_Images[i].AttachBuffer(slots[i].get(), slotSize);
        }
        area.reset(new uint8_t[slotSize]);
        ParserInit(area.get(), slotSize);
    }
    ~Parser() override { Unpoison(); }

    void OnHorizontalJustification() override {}
    void OnWindowFound() override { Touch(m_Message.m_Window.m_pBackgroundImage); }
    void OnFrameFound() override { Touch(m_Message.m_Frame.m_pBackgroundImage); }
    void OnEndFrame() override {}
    void OnEndWindow() override {}
    void OnEndDimRendering() override {}
    void OnRenderText(bool) override
    {
        const CMessage::FIELD_DATA& field = m_Message.m_Field;
        if (field.m_pText != nullptr)
            for (uint32_t i = 0; i < field.m_dwTextCount; i++)
                sum += static_cast<uint8_t>(field.m_pText[i]);
        sum += strlen(field.m_szFormat) + strlen(m_Message.m_TextFormat.m_szFontName);
    }
    void OnLineBreakFound(bool) override {}
    void OnOutputFound() override {}
    int GetHeight() override { return height; }
    int GetWidth() override { return width; }
    void ClearPrevious() override {}
    CImage* GetDisplayImage() override { return nullptr; }

    // Behind the end of the text nothing may be read (only where the image section does not
    // lie in the text buffer).
    void PoisonTail()
    {
#ifdef PARSERFUZZ_ASAN
        Unpoison();
        poisoned = m_pTextEnd;
        ASAN_POISON_MEMORY_REGION(poisoned, PoisonedLength());
#endif
    }
    void Unpoison()
    {
#ifdef PARSERFUZZ_ASAN
        if (poisoned != nullptr)
            ASAN_UNPOISON_MEMORY_REGION(poisoned, PoisonedLength());
        poisoned = nullptr;
#endif
    }

    // Back to the state after construction: the model's defaults, empty slots, no files.
    void Restart()
    {
        Unpoison();
        m_Message.Reset();
        for (CImage& image : m_Message.m_Frame.m_Images)
            memset(image.m_szId, 0, sizeof(image.m_szId));
        services.flash.clear();
        file.data.clear();
        file.position = 0;
    }

    // Runs the message: frames to the end, a frame again, a chosen frame.
    void Run()
    {
        for (int i = 0; i < 64 && ParseNextFrame(); i++)
            ParseCurrentFrame();
        if (!m_bControlCode && SetFrame(2))
        {
            ParseNextFrame();
            ParseNextFrame();
        }
    }

    int AttachFlash(const uint8_t* data, size_t size, const std::string& name, uint32_t flags)
    {
        Unpoison();
        Services::Flash& f = services.Add(name, data, size, flags);
        int result = SetBuffer(nullptr, reinterpret_cast<const tfshdr*>(&f));
        if (result && (flags == 0 || m_bControlCode))
            PoisonTail();
        return result;
    }
    int AttachFile(const uint8_t* data, size_t size)
    {
        Unpoison();
        file.data.assign(data, data + size);
        file.data.shrink_to_fit();
        file.position = 0;
        int result = SetBuffer(reinterpret_cast<FX_FILE_STRUCT*>(&file), nullptr);
        if (result)
            PoisonTail();
        return result;
    }

    Services services;
    Services::File file;
    size_t sum = 0;

  private:
    // The stretch behind the text that is made unreadable: far enough for any stray read.
    size_t PoisonedLength() const
    {
        return std::min<size_t>(65536, static_cast<size_t>(m_szText + TEXT_BUFFER_SIZE - poisoned));
    }

    // Reads every pixel the image claims to have, as drawing it would.
    void Touch(const CImage* image)
    {
        if (image == nullptr || image->m_bEmpty)
            return;
        size_t bytes = static_cast<size_t>(image->m_wWidth) * image->m_wHeight * image->m_byBytesPerPixel;
        if (bytes > image->m_dwDataSize || image->m_dwDataSize > image->m_dwBufferSize)
            __builtin_trap(); // a loaded image must hold its pixels within its buffer
        for (size_t i = 0; i < bytes; i++)
            sum += image->m_pData[i];
    }

    int height, width;
    std::unique_ptr<uint8_t[]> slots[CFrame::MAX_IMAGES];
    std::unique_ptr<uint8_t[]> area;
    const char* poisoned = nullptr;
};

// One parser per geometry, built once (its text buffer is large) and put back to its starting
// state for each input, so that a finding replays alone.
inline Parser* Fresh(uint32_t slotSize, int height, int width)
{
    static std::map<std::string, std::unique_ptr<Parser>> s_Parsers;
    auto& p =
        s_Parsers[std::to_string(slotSize) + "/" + std::to_string(height) + "/" + std::to_string(width)];
    if (!p)
        p = std::make_unique<Parser>(slotSize, height, width);
    p->Restart();
    return p.get();
}

// The markup parser over a message file, read in place from flash, copied out of flash and
// from the SD card.
inline void RunMarkup(const uint8_t* data, size_t size)
{
    auto p = Fresh(4096, 16, 64);
    if (p->AttachFlash(data, size, "FUZZ.FYM", 0))
        p->Run();
    if (size <= SimpleParser::TEXT_BUFFER_SIZE &&
        p->AttachFlash(data, size, "FUZZ.FYM", PARSER_FLASH_DATALEN))
        p->Run();
    if (p->AttachFile(data, size))
        p->Run();
}

// The image decoder over an image section behind a message that names images "A", "B", "C".
inline void RunImages(const uint8_t* data, size_t size)
{
    static const std::string s_Message = "<MS><FR im=\"A\"><WD w=\"8\" h=\"8\" im=\"B\"/><WD w=\"8\" h=\"8\" "
                                         "im=\"C\"/></FR><FR im=\"C\"/></MS>";
    std::vector<uint8_t> message(s_Message.begin(), s_Message.end());
    message.insert(message.end(), data, data + size);
    auto p = Fresh(512, 16, 64);
    if (p->AttachFlash(message.data(), message.size(), "IMAGE.FYM", 0))
        p->Run();
    if (p->AttachFlash(message.data(), message.size(), "IMAGE.FYM", PARSER_FLASH_DATALEN))
        p->Run();
    if (p->AttachFile(message.data(), message.size()))
        p->Run();

    // The section rewriter and the unpacker on the raw input.
    static std::vector<uint8_t> out(8192);
    uint32_t length = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    SimpleParser::ProcessImages(&length, data, out.data(), static_cast<uint32_t>(out.size()));
    uint32_t unpacked = 0;
    for (uint8_t bits = 0; bits <= 4; bits++)
        SimpleParser::UncompressNoShaded(data, static_cast<uint32_t>(std::min<size_t>(size, 1024)),
                                         out.data(), static_cast<uint32_t>(out.size()), &unpacked, bits);
}

// The control-code parser over a ".OMS" file, on displays of each height class; the input is
// also the graphic "LOGO.OGR".
inline void RunControlCode(const uint8_t* data, size_t size)
{
    static const int s_Heights[] = {7, 8, 16, 32};
    for (int height : s_Heights)
    {
        auto p = Fresh(2048, height, 40);
        p->services.Add("LOGO.OGR", data, size);
        if (p->AttachFlash(data, size, "FUZZ.OMS", 0))
            p->Run();
    }
}

} // namespace parserfuzz
