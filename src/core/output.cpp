// The library-wide message stream.
#include <tessara/core/output.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>

namespace tessara {

namespace {

// Created at the first call, so code that runs during static initialization can already use it.
std::mutex& streamLock()
{
    static std::mutex lock;
    return lock;
}

// Returns the pointer by reference so that setMessageStream can replace it. Callers hold
// streamLock() while they use it.
std::ostream*& currentStream()
{
    static std::ostream* stream = &std::cout;
    return stream;
}

// The length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8Length(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned long code = 0;
    // The leads c0 and c1 are left out because they could only begin overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below must not read past
    // it.
    if (at + length > text.size())
        return 0;
    // Each continuation byte adds six bits: e2 82 ac starts with 2, then gives 0x82, then 0x20ac.
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(at + k) & 0xc0u) != 0x80u)
            return 0;
        code = (code << 6) | (byte(at + k) & 0x3fu);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
    const unsigned long smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return 0;
    return length;
}

}  // namespace

// Copies printable ASCII and valid UTF-8 and escapes the rest, so ESC becomes the four characters
// \x1b.
std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t k = 0; k < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        // Line breaks and tabs only lay a message out (a caret under a file's line).
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
            out += text[k++];
            continue;
        }
        const std::size_t length = c >= 0x80 ? utf8Length(text, k) : 0;
        // U+0080 to U+009F (C2 80 to C2 9F) are the C1 controls.
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[k + 1]) < 0xa0;
        if (length > 0 && !c1) {
            out.append(text, k, length);
            k += length;
            continue;
        }
        // A C1 control is escaped whole, c2 85 as \xc2\x85. An invalid byte is escaped alone, so
        // decoding resumes at the next one.
        const std::size_t bytes = c1 ? 2 : 1;
        for (std::size_t b = 0; b < bytes; ++b) {
            const unsigned char e = static_cast<unsigned char>(text[k + b]);
            if (e == '\r') {
                out += "\\r";
                continue;
            }
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(e));
            out += escape;
        }
        k += bytes;
    }
    return out;
}

// Null silences writeMessage. The previous stream is returned so that a caller can restore it;
// once this returns, no writeMessage is still using it.
std::ostream* setMessageStream(std::ostream* stream)
{
    const std::lock_guard<std::mutex> guard(streamLock());
    std::ostream* previous = currentStream();
    currentStream() = stream;
    return previous;
}

// The lock covers reading the pointer, not what the caller then writes to the stream.
std::ostream* messageStream()
{
    const std::lock_guard<std::mutex> guard(streamLock());
    return currentStream();
}

// The lock is held through the flush, so messages from several threads do not interleave.
void writeMessage(const std::string& text)
{
    const std::lock_guard<std::mutex> guard(streamLock());
    if (std::ostream* stream = currentStream()) {
        *stream << text;
        stream->flush();
    }
}

}  // namespace tessara
