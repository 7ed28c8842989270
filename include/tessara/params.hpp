// Key/value settings files: one key, a delimiter and a value per line.
#pragma once

#include <string>
#include <vector>

namespace tessara {

struct KeyValuePair {
    std::string key = "DEFAULT";
    std::string value = "0.0";
};

// Appends the non-empty pieces of text between delimiters to pieces; returns pieces.
std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& pieces);

// The entries of a settings file, read once at construction. A file that
// cannot be opened gives no entries; a missing key reads as ("DEFAULT", "0.0").
class ParamFile {
public:
    std::vector<KeyValuePair> entries;
    unsigned long long entryCount = 0;

    ParamFile(const std::string& fileName, char delimiter);

    // The first entry whose key equals key byte for byte.
    KeyValuePair get(const std::string& key) const;
};

}  // namespace tessara
