// Tests of the checks made on TOML text before it is parsed, and of the model-file reader that uses them.
#include <gtest/gtest.h>

#include <string>

#include <tessara/models/model_file.hpp>
#include <tessara/models/toml_text.hpp>

namespace tessara {
namespace {

// Runs a scan of raw TOML text directly with a small depth limit, then through the model-file
// reader, which turns a finding into a ModelFileError naming the file. The scan returns a message
// and a line; an empty message means the text passes. The last test gives the reader paths that
// are not regular files and expects an exactly worded refusal.
std::string repeat(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t k = 0; k < times; ++k)
        text += piece;
    return text;
}

TEST(TomlText, FindsDepthAndCharactersTheParserMustNotSee)
{
    const struct {
        std::string text;
        std::size_t line;
        std::string what;  // empty: no problem
    } cases[] = {
        {"a = 1.5\n[t]\nb = [[1, 2], [3]]\n# é in a comment\ns = \"é\\\"\"\nm = \"\"\"x\\\n  y\"\"\"\n", 0, ""},
        {"k = '''[[[[[[[[[[[[ ... '''\n", 0, ""},
        {"[a" + repeat(".a", 4) + "]\n", 0, ""},
        {"\n[a" + repeat(".a", 5) + "]\n", 2, "tables, arrays or keys nested deeper than 4 levels"},
        {"x = " + repeat("[", 5) + "\n", 1, "tables, arrays or keys nested deeper than 4 levels"},
        {"x = {a = {b = {c = {d = {e = 1}}}}}\n", 1, "tables, arrays or keys nested deeper than 4 levels"},
        {"\n\nkey = 1 \xc2\xa1\n", 3, "a character beyond ASCII outside a string or comment"},
        {"k\xc3\xa9y = 1\n", 1, "a character beyond ASCII outside a string or comment"},
        {"m = \"\"\"a\\\n\n   \xdf\x9f\"\"\"\n", 3, "a character beyond ASCII after a backslash in a multi-line string"},
        {"m = \"\"\"\\\xc3\xa9\"\"\"\n", 1, "a character beyond ASCII after a backslash in a multi-line string"},
        {"lo=55-5\n\nx = 1e5\"\"\"\xef\xbb\x96\"\"\"\n", 3, "a quote directly after a value or key"},
        {"k\"\xc3\xa9\" = 1\n", 1, "a quote directly after a value or key"},
        {"a.\"b\" = [\"x\",'y']\n[\"t\"]\nd = \"H\xc3\xa9non\"\ne = [\"\xc3\xa9\", {f = \"\xc3\xa9\"}]\n", 0, ""},
        {"state =5[\"ive\xef\xb9\xbf" "ega\"]\n", 1,
         "a character beyond ASCII in a string that follows a value or key without a space"},
    };
    for (const auto& c : cases) {
        // With the limit at 4, a header of five dotted names passes and one of six is refused,
        // while five open brackets or braces are already too many.
        const TomlTextProblem p = checkTomlText(c.text, 4);
        EXPECT_EQ(p.what, c.what) << c.text;
        if (!c.what.empty()) {
            EXPECT_EQ(p.line, c.line) << c.text;
        }
    }
}

// The model-file reader refuses such text with its line, before toml++ sees it.
TEST(TomlText, ModelFilesAreCheckedBeforeTheyAreParsed)
{
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {" le\xdf\x9f;c", "a character beyond ASCII outside a string or comment"},
        {"[a" + repeat(".a", 30000) + "]\n", "tables, arrays or keys nested deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        try {
            parseModelToml(c.text, "hostile.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ModelFileError& e) {
            // The first text is not valid TOML in any case, so matching the scan's own wording
            // tells its refusal from a parse error.
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("hostile.toml"), std::string::npos) << e.what();
        }
    }
}

// A FIFO or a device in place of a model file is refused, not read.
TEST(TomlText, ModelFilesAreRegularFiles)
{
    // /dev/zero has no end, so reading it to the end would never return.
    for (const char* path : {"/dev/zero", "/dev/null", "/"}) {
        try {
            readModelFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (const ModelFileError& e) {
            EXPECT_EQ(std::string(e.what()), std::string(path) + ": not a regular file");
        }
    }
}

}  // namespace
}  // namespace tessara
