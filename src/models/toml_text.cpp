// Checks of TOML text before it is parsed: nesting depth, and characters beyond ASCII where TOML allows none.
#include <tessara/models/toml_text.hpp>

#include <cctype>

namespace tessara {

namespace {

// The problem at byte `at`, on line `line`.
TomlTextProblem problemAt(const std::string& text, std::size_t at, std::size_t line, const std::string& what)
{
    const std::size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    return {line, newline == std::string::npos ? at + 1 : at - newline, what};
}

}  // namespace

TomlTextProblem checkTomlText(const std::string& text, std::size_t maxDepth)
{
    const auto beyondAscii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
    std::size_t depth = 0;  // open [ and {
    std::size_t dots = 0;   // dots in the current run of key characters
    std::size_t line = 1;
    const std::string tooDeep = "tables, arrays or keys nested deeper than " + std::to_string(maxDepth) + " levels";
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '"' || c == '\'') {
            // A string starts where a value or key may. The parser reads a value
            // on up to its terminator, so a quote right after a value would let
            // it classify the string's characters.
            if (k > 0 && std::string(" \t\r\n=[{,.").find(text[k - 1]) == std::string::npos)
                return problemAt(text, k, line, "a quote directly after a value or key");
            // Nor may the look-ahead reach a string through brackets ("x = 5[\"...\"]"):
            // such a string holds ASCII only.
            std::size_t from = k;
            while (from > 0 && std::string(" \t\r\n]},#").find(text[from - 1]) == std::string::npos)
                --from;
            const bool reachable = text.find_first_not_of("[{=", from) < k;
            // A string, single- or multi-line; a basic string's escapes are skipped.
            const bool multi = text.compare(k, 3, std::string(3, c)) == 0;
            k += multi ? 3 : 1;
            while (k < text.size()) {
                if (text[k] == '\n')
                    ++line;
                if (c == '"' && text[k] == '\\') {
                    // After a backslash a multi-line string may skip whitespace and line breaks.
                    std::size_t next = k + 1;
                    while (multi && next < text.size() &&
                           (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' || text[next] == '\n'))
                        line += text[next++] == '\n' ? 1u : 0u;
                    if (multi && next < text.size() && beyondAscii(text[next]))
                        return problemAt(text, next, line,
                                         "a character beyond ASCII after a backslash in a multi-line string");
                    k = multi ? next : k + 2;
                    continue;
                }
                if (reachable && beyondAscii(text[k]))
                    return problemAt(text, k, line,
                                     "a character beyond ASCII in a string that follows a value or key without a space");
                if (text[k] == c && (!multi || text.compare(k, 3, std::string(3, c)) == 0)) {
                    k += multi ? 2 : 0;
                    // A multi-line string may end in up to two more quotes.
                    while (multi && k + 1 < text.size() && text[k + 1] == c)
                        ++k;
                    break;
                }
                ++k;
            }
            continue;
        }
        if (c == '#') {
            while (k + 1 < text.size() && text[k + 1] != '\n')
                ++k;
            continue;
        }
        if (beyondAscii(c))
            return problemAt(text, k, line, "a character beyond ASCII outside a string or comment");
        if (c == '.') {
            if (++dots > maxDepth)
                return problemAt(text, k, line, tooDeep);
            continue;
        }
        const bool keyCharacter = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '+' ||
                                  c == ' ' || c == '\t';
        if (!keyCharacter)
            dots = 0;
        if (c == '\n')
            ++line;
        if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return problemAt(text, k, line, tooDeep);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

}  // namespace tessara
