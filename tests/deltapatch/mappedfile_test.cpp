// Tests of MappedFile: which files map, what the mapping holds and the checked accessor.
#include <deltapatch/mappedfile.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace deltapatch {
namespace {

// Each test gets a fresh directory, and every file it creates there is removed in TearDown.
class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is set and non-empty. mkdtemp rewrites the XXXXXX in place,
        // which is why the string's own buffer is passed to it.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mappedfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_Dir = pattern;
    }
    void TearDown() override
    {
        // Only the paths recorded in m_Files are removed before rmdir, so every file a test
        // creates must be recorded there.
        for (const std::string& path : m_Files)
            std::remove(path.c_str());
        ::rmdir(m_Dir.c_str());
    }
    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = m_Dir + "/" + name;
        // Binary mode keeps content with embedded NULs unchanged. The path is recorded even when
        // the open fails.
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        m_Files.push_back(path);
        return path;
    }

    std::string m_Dir;
    std::vector<std::string> m_Files;
};

TEST_F(MappedFileTest, FilesThatCannotBeMapped)
{
    const std::string fifo = m_Dir + "/fifo";
    // The FIFO is added to m_Files by hand because file() only creates regular files.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    m_Files.push_back(fifo);
    // These four fail to open: a missing path, an empty file, a directory and a FIFO. After each
    // failure the object must report invalid, null data and zero length.
    const std::string paths[] = {m_Dir + "/missing", file("empty", ""), m_Dir, fifo};
    for (const std::string& path : paths) {
        MappedFile mapped;
        EXPECT_FALSE(mapped.open(path.c_str())) << path;
        EXPECT_FALSE(mapped.valid());
        EXPECT_EQ(mapped.data(), nullptr);
        EXPECT_EQ(mapped.length(), 0u);
    }
    MappedFile none;
    // A null path fails rather than being passed on.
    EXPECT_FALSE(none.open(nullptr));
}

TEST_F(MappedFileTest, MapsWholeFileWithEveryHint)
{
    // The explicit length of 12 keeps the NUL and the bytes after it, which construction from a C
    // string would cut off after "mapped".
    const std::string content("mapped\0bytes", 12);
    const std::string path = file("data", content);
    // None of these hint values changes what is mapped or how it is read.
    for (int hint : {0, 1, 2, 7}) {
        MappedFile mapped;
        ASSERT_TRUE(mapped.open(path.c_str(), hint)) << hint;
        EXPECT_TRUE(mapped.valid());
        ASSERT_EQ(mapped.length(), content.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.length()), content);
        // Index 11 is the last byte, so at() accepts every index up to length - 1.
        EXPECT_EQ(mapped.at(11), 's');
        EXPECT_EQ(mapped[6], '\0');
    }
}

TEST_F(MappedFileTest, CheckedAccessorThrows)
{
    MappedFile mapped;
    // The inner try checks the message and then rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        try { mapped.at(0); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "No view mapped");
            throw;
        },
        std::invalid_argument);
    ASSERT_TRUE(mapped.open(file("three", "abc").c_str()));
    EXPECT_EQ(mapped.at(2), 'c');
    // at(length) is one past the end and throws out_of_range, while an object with no mapping
    // throws invalid_argument.
    EXPECT_THROW(
        try { mapped.at(3); } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "View is not large enough");
            throw;
        },
        std::out_of_range);
    mapped.close();
    EXPECT_FALSE(mapped.valid());
    // Once closed, the object behaves as if it had never been opened.
    EXPECT_THROW(mapped.at(0), std::invalid_argument);
}

TEST_F(MappedFileTest, ReopenReplacesMapping)
{
    MappedFile mapped;
    ASSERT_TRUE(mapped.open(file("first", "first file").c_str()));
    ASSERT_TRUE(mapped.open(file("second", "2nd").c_str()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.length()), "2nd");
    // A failed reopen does not keep the earlier mapping: the object is left invalid.
    EXPECT_FALSE(mapped.open((m_Dir + "/missing").c_str()));
    EXPECT_FALSE(mapped.valid());
}

} // namespace
} // namespace deltapatch
