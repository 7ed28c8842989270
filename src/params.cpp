// Reading key/value settings files.
#include "params.hpp"

namespace tessara {

// Hands back what it was given: split returns the caller's own `pieces` by reference with its
// contents unchanged, and get yields a default-constructed KeyValuePair for any key.
std::vector<std::string>& split(const std::string& text, char delimiter, std::vector<std::string>& pieces)
{
    // TODO(foundation)
    (void)text;
    (void)delimiter;
    return pieces;
}

ParamFile::ParamFile(const std::string& fileName, char delimiter)
{
    // TODO(foundation)
    (void)fileName;
    (void)delimiter;
}

KeyValuePair ParamFile::get(const std::string& key) const
{
    (void)key;
    return KeyValuePair();
}

}  // namespace tessara
