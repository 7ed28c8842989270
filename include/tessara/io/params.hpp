/// @file
/// Key/value settings files: one key, a delimiter and a value per line.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tessara {

/// One line of a settings file.
struct KeyValuePair {
    std::string key = "DEFAULT";  ///< before the delimiter
    std::string value = "0.0";    ///< after it
};

/// Appends the non-empty pieces of text between delimiters to pieces; returns pieces.
std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& pieces);

/// The entries of a settings file, read once at construction. A file that
/// cannot be opened gives no entries; a missing key reads as ("DEFAULT", "0.0").
class ParamFile {
public:
    std::vector<KeyValuePair> entries;  ///< in file order
    unsigned long long entryCount = 0;  ///< entries.size()

    /// Reports "Processing 'fileName'" (and "fileName not found!") on the message stream.
    ParamFile(const std::string& fileName, char delimiter);
    /// The same reading of text that is already open; reports nothing.
    ParamFile(std::istream& text, char delimiter);

    /// The first entry whose key equals key byte for byte.
    KeyValuePair get(const std::string& key) const;
};

/// The brake study's conversions of setting values.
/// The longest floating-point prefix after leading white space, as strtod reads
/// it. No number, an overflow, or a non-finite value is an error; an underflow
/// keeps the nearest representable value (a denormal or zero).
bool toDouble(const std::string& text, double& value);
/// The longest base-10 prefix after leading white space; it must fit 32 bits
/// and carry no minus sign (strtoul would negate it silently).
bool toUnsigned(const std::string& text, unsigned int& value);

}  // namespace tessara
