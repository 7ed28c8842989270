// libFuzzer target: arbitrary bytes as a settings text, for the settings reader and the value conversions
// alone. Nothing is analysed and no file is touched, so it runs millions of inputs a minute.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/output.hpp>
#include <tessara/io/params.hpp>

namespace {

void check(bool holds, const char* what, const std::string& text)
{
    if (!holds) {
        std::fprintf(stderr, "%s does not hold for '%s'\n", what, text.c_str());
        std::abort();
    }
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// toUnsigned written out digit by digit: white space, an optional plus, at
// least one decimal digit, and a value of at most 32 bits.
bool referenceUnsigned(const std::string& text, unsigned int& value)
{
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i < text.size() && text[i] == '+')
        ++i;
    unsigned long long parsed = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        parsed = std::min(parsed * 10 + static_cast<unsigned long long>(text[i] - '0'), 1ull << 33);
    if (digits == 0 || parsed > 0xFFFFFFFFull)
        return false;
    value = static_cast<unsigned int>(parsed);
    return true;
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// What the conversions promise for one text.
void checkConversions(const std::string& text)
{
    // The conversions stop at the first NUL byte, as the C library does.
    const std::size_t nul = text.find('\0');
    const std::string cText = nul == std::string::npos ? text : text.substr(0, nul);
    unsigned int count = 0, expected = 0;
    const bool accepted = tessara::toUnsigned(text, count);
    check(accepted == referenceUnsigned(cText, expected), "toUnsigned accepts as the reference", text);
    check(!accepted || count == expected, "toUnsigned gives the reference value", text);
    if (accepted) {
        unsigned int again = 0;
        check(tessara::toUnsigned(std::to_string(count), again) && again == count,
              "a count reads back as itself", text);
    }

    double value = 0.0;
    if (tessara::toDouble(text, value)) {
        check(std::isfinite(value), "an accepted value is finite", text);
        char exact[32];
        std::snprintf(exact, sizeof exact, "%.17g", value);
        double again = 0.0;
        check(tessara::toDouble(exact, again) && sameBits(again, value), "a value reads back as itself",
              text);
    }
    // Nothing a number may contain follows it here, so the reading is unchanged.
    double spaced = 0.0;
    const bool spacedAccepted = tessara::toDouble(cText + " ", spaced);
    check(spacedAccepted == tessara::toDouble(text, value) && (!spacedAccepted || sameBits(spaced, value)),
          "a trailing space changes no value", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessara::setMessageStream(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);

    // split keeps every byte but the delimiters, in order, in non-empty pieces.
    std::vector<std::string> pieces;
    tessara::split(raw, '\t', pieces);
    std::string joined, withoutTabs;
    joined.reserve(raw.size());
    withoutTabs.reserve(raw.size());
    for (const std::string& piece : pieces) {
        check(!piece.empty() && piece.find('\t') == std::string::npos, "pieces are non-empty and tab-free", raw);
        joined += piece;
    }
    for (char c : raw)
        if (c != '\t')
            withoutTabs += c;
    check(joined == withoutTabs, "split keeps every other byte", raw);

    std::istringstream text(raw);
    const tessara::ParamFile params(text, '\t');
    check(params.entryCount == params.entries.size(), "entryCount counts the entries", raw);
    for (std::size_t i = 0; i < params.entries.size(); ++i) {
        const tessara::KeyValuePair& entry = params.entries[i];
        for (const std::string* part : {&entry.key, &entry.value}) {
            check(!part->empty() && part->find('\t') == std::string::npos && part->find('\n') == std::string::npos,
                  "keys and values are non-empty, without tabs and line feeds", raw);
            check(raw.find(*part) != std::string::npos, "keys and values come from the text", raw);
        }
        // The first entry of a key wins.
        std::size_t first = 0;
        while (params.entries[first].key != entry.key)
            ++first;
        const tessara::KeyValuePair found = params.get(entry.key);
        check(found.key == entry.key && found.value == params.entries[first].value, "get finds the first entry",
              raw);
        checkConversions(entry.value);
        checkConversions(entry.key);
    }
    const tessara::KeyValuePair missing = params.get("");
    check(missing.key == "DEFAULT" && missing.value == "0.0", "a missing key reads as the default", raw);
    checkConversions(raw);
    return 0;
}
