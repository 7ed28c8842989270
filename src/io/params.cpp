// Reading key/value settings files.
#include <tessara/io/params.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <tessara/core/output.hpp>

namespace tessara {

std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& pieces)
{
    std::string::size_type begin = 0;
    while (begin < text.size()) {
        std::string::size_type end = text.find(delimiter, begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Two delimiters in a row leave begin equal to end, so no empty piece is stored: "a==b"
        // cut at '=' gives a and b.
        if (end > begin) {
            pieces.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return pieces;
}

ParamFile::ParamFile(const std::string& fileName, char delimiter)
{
    Message() << "Processing '" << fileName << "'\n";
    std::ifstream file(fileName);
    if (!file) {
        Message() << fileName << " not found!\n";
        return;
    }
    *this = ParamFile(file, delimiter);
}

ParamFile::ParamFile(std::istream& text, char delimiter)
{
    std::string line;
    while (std::getline(text, line)) {
        // A carriage return before the line feed belongs to the line end.
        if (!text.eof() && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> pieces;
        if (split(line, delimiter, pieces).size() >= 2) {
            entries.push_back({pieces[0], pieces[1]});
        }
    }
    entryCount = entries.size();
}

// The first entry wins when a key is repeated; an absent key gives a default-built pair.
KeyValuePair ParamFile::get(const std::string& key) const
{
    for (unsigned long long i = 0; i < entryCount; ++i) {
        if (entries[i].key == key) {
            return entries[i];
        }
    }
    return KeyValuePair();
}

bool toDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtod(begin, &end);
    return end != begin && std::isfinite(value);
}

bool toUnsigned(const std::string& text, unsigned int& value)
{
    const char* begin = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*begin))) {
        ++begin;
    }
    // strtoull accepts a minus sign and wraps the value, which would turn -18446744073709551615
    // into 1.
    if (*begin == '-') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    const unsigned long long parsed = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || parsed > UINT_MAX) {
        return false;
    }
    value = static_cast<unsigned int>(parsed);
    return true;
}

}  // namespace tessara
