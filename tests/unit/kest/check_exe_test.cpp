// The firmware image check of the upload: a big-endian ELF executable whose ".fyn_rev_id"
// section holds a revision text, and images whose headers point outside their bytes.
#include "KestApplicationLayer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Image = std::vector<uint8_t>;

// Overwrites in place, most significant byte first: value 2 in 2 bytes becomes 00 02. The image
// must already reach at + bytes, since nothing here grows it.
void PutBig(Image& image, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        image[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Header (52 bytes), the section names, the revision text, then four section headers: none,
// the name table, the revision, a text section.
struct Built
{
    Image bytes;
    // Offset of the section table, so a case can damage one header field: header i starts at shoff
    // + i * 40.
    size_t shoff;
};

Built Build(const std::string& revision, const std::string& revisionName = ".fyn_rev_id")
{
    // The explicit lengths keep the embedded zero bytes. The first literal fills 11 bytes, so
    // revisionName starts at index 11, the name offset given to section 2.
    const std::string names = std::string("\0.shstrtab\0", 11) + revisionName + std::string("\0.text\0", 7);
    Image image(52, 0);
    image[0] = 0x7F;
    image[1] = 'E';
    image[2] = 'L';
    image[3] = 'F';
    image[4] = 1;
    image[5] = 2;
    PutBig(image, 16, 2, 2); // executable
    const size_t namesAt = image.size();
    image.insert(image.end(), names.begin(), names.end());
    const size_t revisionAt = image.size();
    image.insert(image.end(), revision.begin(), revision.end());
    image.push_back(0);
    // Aligns the section table to 4. With the 25-character text, 52 + 29 + 25 + 1 = 107 is padded
    // to 108, and the whole image is 268 bytes.
    while (image.size() % 4 != 0)
        image.push_back(0);
    const size_t shoff = image.size();
    image.resize(shoff + 4 * 40, 0);
    // Sets only the name offset (at 0) and the file offset (at 16); the other fields, the section
    // size among them, stay zero.
    auto section = [&](int index, uint32_t name, uint32_t offset) {
        PutBig(image, shoff + index * 40, name, 4);
        PutBig(image, shoff + index * 40 + 16, offset, 4);
    };
    section(1, 1, static_cast<uint32_t>(namesAt));
    section(2, 11, static_cast<uint32_t>(revisionAt));
    section(3, static_cast<uint32_t>(11 + revisionName.size() + 1), 0);
    PutBig(image, 32, static_cast<uint32_t>(shoff), 4);
    PutBig(image, 48, 4, 2); // e_shnum
    PutBig(image, 50, 1, 2); // e_shstrndx
    return {image, shoff};
}

int Check(const Image& image)
{
    return CKestApplicationLayer::CheckEXE(reinterpret_cast<const char*>(image.data()),
                                           static_cast<uint32_t>(image.size()));
}

TEST(KestCheckExe, TheRevisionSectionDecidesAndHeadersOutsideTheImageAreRefused)
{
    const std::string good = "Gen II Firmware, REV 3.08";
    struct Case
    {
        const char* what;
        Image image;
        int expected;
    };
    std::vector<Case> cases;
    cases.push_back({"revision 3.08", Build(good).bytes, 1});
    cases.push_back({"revision 0.00", Build("Gen II Firmware, REV 0.00").bytes, 1});
    // A space stands where the first digit belongs; the length and the dot are unchanged.
    cases.push_back({"digits below zero", Build("Gen II Firmware, REV  .08").bytes, 0});
    // Differs from the real name in its last character only, so a prefix match would wrongly
    // accept it.
    cases.push_back({"no revision section", Build(good, ".fyn_rev_ix").bytes, 0});
    {
        Built b = Build(good);
        PutBig(b.bytes, 16, 1, 2);
        cases.push_back({"not an executable", b.bytes, 0});
    }
    {
        Built b = Build(good);
        // The table starts inside the image, at 168 of 268, but its 160 bytes would end at 328.
        PutBig(b.bytes, 32, static_cast<uint32_t>(b.bytes.size() - 100), 4);
        cases.push_back({"section table past the end", b.bytes, 0});
    }
    {
        Built b = Build(good);
        PutBig(b.bytes, 50, 9, 2);
        cases.push_back({"name table index past the sections", b.bytes, 0});
    }
    {
        Built b = Build(good);
        PutBig(b.bytes, b.shoff + 40 + 16, 0x7FFFFFF0u, 4);
        cases.push_back({"name table past the end", b.bytes, 0});
    }
    {
        Built b = Build(good);
        // Only 10 bytes remain from this offset, too few for the 25-character text.
        PutBig(b.bytes, b.shoff + 2 * 40 + 16, static_cast<uint32_t>(b.bytes.size() - 10), 4);
        cases.push_back({"revision text running past the end", b.bytes, 0});
    }
    {
        Built b = Build(good);
        // Added to the name table's offset 52 in 32 bits, this wraps to 36, which lies inside the
        // image.
        PutBig(b.bytes, b.shoff + 2 * 40, 0xFFFFFFF0u, 4);
        cases.push_back({"section name past the end", b.bytes, 0});
    }
    cases.push_back({"shorter than a header", Image(40, 0), 0});
    for (const Case& c : cases)
        EXPECT_EQ(Check(c.image), c.expected) << c.what;
}

} // namespace
