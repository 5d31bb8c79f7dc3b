#include <tavrel/service_base/files.h>

#include <gtest/gtest.h>

#include <process.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tavrel::service_base;
namespace fs = std::filesystem;

class DataFiles : public testing::Test {
protected:
    mode_t mode_of(fs::path const& path)
    {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    // Every entry of `folder` except the ones named, so that a stray temporary file shows.
    std::vector<std::string> other_entries(fs::path const& folder, std::vector<std::string> const& expected)
    {
        std::vector<std::string> others;
        for (auto const& entry : fs::directory_iterator(folder)) {
            auto name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end())
                others.push_back(name);
        }
        return others;
    }

    std::string expected_error(int code) { return std::system_category().message(code); }

    tavrel::test::TemporaryFolder m_folder;
    fs::path m_root { m_folder.path() };
};

TEST_F(DataFiles, WriteCreatesAnOwnerOnlyFileWithTheExactBytes)
{
    auto path = m_root / "record.json";
    std::string content("{\"a\":1}\0\xFF\n", 11);
    auto written = write_data_file(path, content);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file_text(path), content);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(other_entries(m_root, { "record.json" }), std::vector<std::string> {});
}

TEST_F(DataFiles, WriteReplacesAnOldFileAndItsMode)
{
    auto path = m_root / "record.json";
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "old and longer content", 22), 22);
        ::close(fd);
        ::chmod(path.c_str(), 0644);
    }
    auto written = write_data_file(path, "new");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);

    ASSERT_TRUE(write_data_file(path, "").has_value());
    EXPECT_EQ(read_file_text(path), "");
    EXPECT_EQ(other_entries(m_root, { "record.json" }), std::vector<std::string> {});
}

TEST_F(DataFiles, WriteFailuresGiveTheOsTextAndLeaveNoTemporaryFile)
{
    struct Row {
        fs::path path;
        int error;
    };
    fs::create_directory(m_root / "folder");
    ASSERT_TRUE(write_data_file(m_root / "file", "x").has_value());
    Row const rows[] = {
        { m_root / "missing" / "record.json", ENOENT }, // the folder is not created
        { m_root / "folder", EISDIR },                   // rename over a folder
        { m_root / "file" / "record.json", ENOTDIR },
    };
    for (auto const& row : rows) {
        auto written = write_data_file(row.path, "content");
        ASSERT_FALSE(written.has_value()) << row.path;
        EXPECT_EQ(written.error(), expected_error(row.error)) << row.path;
    }
    EXPECT_EQ(other_entries(m_root, { "folder", "file" }), std::vector<std::string> {});
    EXPECT_TRUE(fs::is_empty(m_root / "folder"));
}

TEST_F(DataFiles, ReadGivesNothingForMissingFilesAndFolders)
{
    EXPECT_EQ(read_file_text(m_root / "missing"), std::nullopt);
    EXPECT_EQ(read_file_text(m_root), std::nullopt);
}

TEST_F(DataFiles, ReadReturnsContentLargerThanOneBuffer)
{
    std::string content(100000, 'x');
    content[54321] = '\0';
    ASSERT_TRUE(write_data_file(m_root / "big", content).has_value());
    EXPECT_EQ(read_file_text(m_root / "big"), content);
}

TEST_F(DataFiles, CreateFolderMakesEveryMissingLevelOwnerOnly)
{
    fs::create_directory(m_root / "existing");
    ::chmod((m_root / "existing").c_str(), 0755);
    auto folder = m_root / "existing" / "a" / "b";
    auto created = create_data_folder(folder / "");
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(mode_of(m_root / "existing"), 0755u) << "an existing folder keeps its mode";
    EXPECT_EQ(mode_of(m_root / "existing" / "a"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);

    EXPECT_TRUE(create_data_folder(folder).has_value()) << "an existing folder is fine";
}

TEST_F(DataFiles, CreateFolderRefusesAFileInThePath)
{
    ASSERT_TRUE(write_data_file(m_root / "file", "x").has_value());
    for (auto const& folder : { m_root / "file", m_root / "file" / "sub" }) {
        auto created = create_data_folder(folder);
        ASSERT_FALSE(created.has_value()) << folder;
        EXPECT_EQ(created.error(), expected_error(ENOTDIR)) << folder;
    }
}

TEST_F(DataFiles, RemoveIgnoresMissingFiles)
{
    ASSERT_TRUE(write_data_file(m_root / "file", "x").has_value());
    remove_file_quietly(m_root / "file");
    EXPECT_FALSE(fs::exists(m_root / "file"));
    remove_file_quietly(m_root / "file");
    remove_file_quietly(m_root / "no" / "such" / "file");
}

} // namespace
