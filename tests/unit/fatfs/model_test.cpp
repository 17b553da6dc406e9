// A long, seeded run of mixed calls checked against a simple model of the files, then against
// fsck.fat and mtools: what the layer says and what other systems read must agree.
#include "fat_fixture.h"

#include <map>
#include <random>

using namespace fattest;

TEST_F(FatTest, RandomCallsAgreeWithAModelAndWithMtools)
{
    // The two ends of the range: 12-bit entries, which can straddle two sectors, and a 32-bit
    // table with a root that is itself a chain.
    for (const ImageSpec& s : {fat12_spec(), fat32_spec()})
    {
        SCOPED_TRACE(s.mkfs_options);
        make(s);
        ASSERT_EQ(open(2048), FX_SUCCESS); // a small cache, so that sectors come and go
        // A fixed seed repeats the same calls in every run, so a failing step can be replayed. The
        // plain remainder in pick helps here, since the standard distributions may give other
        // values with another library.
        std::mt19937 random(20240229);
        std::map<std::string, std::string> files; // "\DIR\NAME" → contents
        // The empty string is the root, so a name built from it starts with a single backslash.
        std::vector<std::string> folders = {""};
        auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
        // Needs at least one file, as pick(0) would divide by zero. The first branch below sees to
        // that by creating a file whenever the model is empty.
        auto any_file = [&]()
        {
            auto it = files.begin();
            std::advance(it, pick(files.size()));
            return it->first;
        };
        int seed = 0;
        for (int step = 0; step < 300; ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step));
            // Of ten values three create, two write, two delete, one renames, one makes a folder
            // and one reads back. Once there are six folders, the root included, the folder value
            // reads back as well.
            const size_t action = pick(10);
            if (action < 3 || files.empty())
            {
                // A new file with a long or short name in some folder.
                const std::string name = folders[pick(folders.size())] + "\\" +
                                         (pick(2) ? "F" + std::to_string(step) + ".BIN"
                                                  : "a longer file name " + std::to_string(step) + ".data");
                // About one file in three may reach 4999 bytes and the others stay below 600; a
                // size of 0 is possible. The step number in the name keeps names from clashing.
                const std::string data = pattern(pick(3) == 0 ? pick(5000) : pick(600), ++seed);
                ASSERT_EQ(put(name.c_str(), data, 1 + pick(2000)), FX_SUCCESS) << name;
                files[name] = data;
            }
            else if (action < 5)
            {
                // Append, or overwrite somewhere inside and maybe past the end.
                const std::string name = any_file();
                std::string& data = files[name];
                FX_FILE f{};
                ASSERT_EQ(fx_file_open(&media, &f, name.c_str(), FX_OPEN_FOR_WRITE), FX_SUCCESS);
                // Half the writes append. The others start anywhere from 0 to the size itself, and
                // the + 1 also keeps pick valid for an empty file.
                const size_t at = pick(2) ? data.size() : pick(data.size() + 1);
                const std::string more = pattern(pick(1500), ++seed);
                ASSERT_EQ(fx_file_seek(&f, static_cast<ULONG>(at)), FX_SUCCESS);
                ASSERT_EQ(fx_file_write(&f, more.data(), static_cast<ULONG>(more.size())), FX_SUCCESS);
                ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
                // The model does the same: in 1000 bytes, 300 written at 100 keep the tail from
                // 400 on, while 300 written at 900 leave no tail and the file grows to 1200.
                data = data.substr(0, at) + more +
                       (at + more.size() < data.size() ? data.substr(at + more.size()) : "");
            }
            else if (action < 7)
            {
                const std::string name = any_file();
                ASSERT_EQ(fx_file_delete(&media, name.c_str()), FX_SUCCESS) << name;
                files.erase(name);
            }
            else if (action < 8)
            {
                const std::string name = any_file();
                // The file stays in its folder: "\Folder 3\F7.BIN" becomes "\Folder 3\renamed 12".
                const std::string target =
                    name.substr(0, name.rfind('\\')) + "\\renamed " + std::to_string(step);
                ASSERT_EQ(fx_file_rename(&media, name.c_str(), target.c_str()), FX_SUCCESS) << name;
                files[target] = files[name];
                files.erase(name);
            }
            else if (action < 9 && folders.size() < 6)
            {
                // The parent may be a folder made earlier, so folders nest.
                const std::string folder = folders[pick(folders.size())] + "\\Folder " + std::to_string(step);
                ASSERT_EQ(fx_directory_create(&media, folder.c_str()), FX_SUCCESS);
                folders.push_back(folder);
            }
            else
            {
                // Read a file back through the layer at some point.
                const std::string name = any_file();
                EXPECT_TRUE(SameBytes(get(name.c_str(), nullptr, 1 + pick(3000)), files[name])) << name;
            }
            // A flush comes about once in twenty steps, so many changes meet in the small cache
            // before they are written out.
            if (pick(20) == 0)
            {
                ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
            }
        }
        ULONG free_bytes = 0;
        ASSERT_EQ(fx_media_space_available(&media, &free_bytes), FX_SUCCESS);
        // mtools and fsck.fat read the image, so the close has to come before every check below.
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

        expect_clean();
        std::vector<std::string> expected;
        for (const std::string& folder : folders)
            if (!folder.empty())
                expected.push_back(folder + "/");
        for (const auto& [name, data] : files)
            expected.push_back(name);
        // The separators are changed before the sort because they order differently: "/" comes
        // before digits and letters, while the backslash comes after digits and capitals.
        for (std::string& p : expected)
            std::replace(p.begin(), p.end(), '\\', '/');
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(mdir_paths(), expected);
        for (const auto& [name, data] : files)
        {
            std::string path = name;
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_TRUE(SameBytes(mtype(path), data)) << path;
        }
    }
}
