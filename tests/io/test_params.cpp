// Tests of splitting lines and reading key/value settings files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tessara/io/params.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

using Strings = std::vector<std::string>;

// Runs of delimiters, also at either end, give no empty pieces, so two tabs alone give an empty
// list. Nothing but the delimiter separates or is trimmed: with a tab, "a b\t c\r" gives "a b" and
// " c\r", blank and carriage return kept.
TEST(Split, Pieces)
{
    const struct {
        std::string text;
        char delimiter;
        Strings pieces;
    } cases[] = {
        {"", '\t', {}},
        {"\t\t", '\t', {}},
        {"ALPHA", '\t', {"ALPHA"}},
        {"ALPHA\t0.5", '\t', {"ALPHA", "0.5"}},
        {"\t\tALPHA\t\t\t0.5\t", '\t', {"ALPHA", "0.5"}},
        {"a b\t c\r", '\t', {"a b", " c\r"}},
        {"x,,y,z", ',', {"x", "y", "z"}},
    };
    for (const auto& c : cases) {
        // A new list for each case, since split appends to what the list already holds.
        Strings pieces;
        EXPECT_EQ(split(c.text, c.delimiter, pieces), c.pieces) << "text '" << c.text << "'";
    }
}

TEST(Split, AppendsAndReturnsTheSameList)
{
    Strings pieces{"old"};
    Strings& result = split("a\t\tb\t", '\t', pieces);
    // Compares addresses, so a returned copy with equal contents would fail.
    EXPECT_EQ(&result, &pieces);
    EXPECT_EQ(pieces, (Strings{"old", "a", "b"}));
}

// Each test gets its own directory, removed in TearDown. write uses one fixed file name, so a
// second call in a test replaces the first file.
class ParamFileTest : public testing::Test {
protected:
    std::filesystem::path directory;

    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessara-params-XXXXXX").string();
        // mkdtemp writes the final name over the X's in the buffer. When it fails, the assertion
        // leaves SetUp before directory is set, and GoogleTest skips the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }

    void TearDown() override { std::filesystem::remove_all(directory); }

    std::string write(const std::string& content) const
    {
        const std::string name = (directory / "settings.txt").string();
        // Binary mode keeps "\r\n" and a missing final line feed as given. The temporary stream
        // closes at the end of the statement, so the file is complete before its name is returned.
        std::ofstream(name, std::ios::binary) << content;
        return name;
    }
};

// A line counts when it has at least two pieces: "BETA 2" holds no tab, is one piece and is
// skipped, while "ALPHA \t 0.5" keeps its blanks in key and value.
TEST_F(ParamFileTest, Entries)
{
    struct Entry {
        std::string key, value;
    };
    const struct {
        const char* name;
        std::string content;
        std::vector<Entry> entries;
    } cases[] = {
        {"empty file", "", {}},
        {"one line", "ALPHA\t0.5\n", {{"ALPHA", "0.5"}}},
        {"no final line feed", "ALPHA\t0.5\nBETA\t2", {{"ALPHA", "0.5"}, {"BETA", "2"}}},
        {"extra tabs", "\t\tALPHA\t\t\t0.5\n", {{"ALPHA", "0.5"}}},
        {"third piece ignored", "ALPHA\t0.5\tcomment\n", {{"ALPHA", "0.5"}}},
        {"CRLF line ends", "ALPHA\t0.5\r\nBETA\t2\r\n", {{"ALPHA", "0.5"}, {"BETA", "2"}}},
        {"spaces belong to the pieces", "ALPHA \t 0.5\nBETA 2\n", {{"ALPHA ", " 0.5"}}},
        {"short lines skipped", "\nALPHA\nBETA\t\n\t\t\nD\t1\n", {{"D", "1"}}},
        {"repeated keys kept", "ALPHA\t1\nALPHA\t2\n", {{"ALPHA", "1"}, {"ALPHA", "2"}}},
    };
    for (const auto& c : cases) {
        const std::string name = write(c.content);
        // Must stand before params, whose constructor writes the message.
        const test::CapturedMessages messages;
        const ParamFile params(name, '\t');
        EXPECT_EQ(messages.text(), "Processing '" + name + "'\n") << c.name;
        // Stops here on a different size, because the loop below indexes both lists.
        ASSERT_EQ(params.entries.size(), c.entries.size()) << c.name;
        EXPECT_EQ(params.entryCount, c.entries.size()) << c.name;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(params.entries[i].key, c.entries[i].key) << c.name;
            EXPECT_EQ(params.entries[i].value, c.entries[i].value) << c.name;
        }
    }
}

// The first of two equal keys wins, and a key must match exactly, in case and blanks. Any other
// key gives the pair DEFAULT and 0.0.
TEST_F(ParamFileTest, Lookup)
{
    const std::string name = write("ALPHA\t1\nBETA\t0.1\nALPHA\t2\n");
    const ScopedMessageStream quiet(nullptr);
    const ParamFile params(name, '\t');
    EXPECT_EQ(params.get("ALPHA").value, "1");
    EXPECT_EQ(params.get("ALPHA").key, "ALPHA");
    EXPECT_EQ(params.get("BETA").value, "0.1");
    for (const char* missing : {"alpha", "ALPHA ", "ALPH", "GAMMA", ""}) {
        const KeyValuePair pair = params.get(missing);
        EXPECT_EQ(pair.key, "DEFAULT") << "key '" << missing << "'";
        EXPECT_EQ(pair.value, "0.0") << "key '" << missing << "'";
    }
}

// A missing file is no exception: it gives a second message and an object without entries, on
// which get still answers with the default pair.
TEST_F(ParamFileTest, MissingFile)
{
    const std::string name = (directory / "absent.txt").string();
    const test::CapturedMessages messages;
    const ParamFile params(name, '\t');
    EXPECT_EQ(messages.text(), "Processing '" + name + "'\n" + name + " not found!\n");
    EXPECT_TRUE(params.entries.empty());
    EXPECT_EQ(params.entryCount, 0u);
    EXPECT_EQ(params.get("ALPHA").key, "DEFAULT");
    EXPECT_EQ(params.get("ALPHA").value, "0.0");
}

}  // namespace
}  // namespace tessara
