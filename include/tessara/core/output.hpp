/// @file
/// Where the library's messages go: standard output unless a caller says otherwise.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace tessara {

/// Every message of the library (analyses, cell initialisation, image writers,
/// the models' diagnostics, the settings reader and the brake study) is written
/// to one library-wide stream, std::cout by default.
///
/// setMessageStream replaces it (nullptr silences the library); it returns the
/// previous stream. The stream must outlive its use. Messages are written whole
/// and flushed under one lock, so worker threads (a model's diagnostics during a
/// parallel mapping) never interleave or race on the stream; switching streams
/// while an analysis runs is safe, and each message goes wholly to one of them.
std::ostream* setMessageStream(std::ostream* stream);
/// The current message stream (nullptr: silenced).
std::ostream* messageStream();

/// The text with every control character but line breaks and tabs (C0, DEL,
/// C1) and every byte that is not valid UTF-8 written as an escape (`\r`, `\x1b`),
/// so that text a user gave cannot move a terminal's cursor or change its
/// colours when a message quotes it. Valid UTF-8 ("Hénon") is kept.
std::string printable(const std::string& text);

/// Writes text to the message stream and flushes it.
void writeMessage(const std::string& text);

/// Collects one message and writes it when it goes out of scope:
///
///     Message() << "Number of PGs: " << n << '\n';
///
/// Values are formatted as std::ostream formats them by default.
class Message {
public:
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { writeMessage(text_.str()); }

    /// Appends a value to the message.
    template <class T>
    Message& operator<<(const T& value)
    {
        text_ << value;
        return *this;
    }

private:
    std::ostringstream text_;
};

/// Sends the library's messages to another stream (or nowhere) for one scope.
class ScopedMessageStream {
public:
    /// Switches to `stream` (nullptr: nowhere) until the destructor restores the previous one.
    explicit ScopedMessageStream(std::ostream* stream) : previous_(setMessageStream(stream)) {}
    ScopedMessageStream(const ScopedMessageStream&) = delete;
    ScopedMessageStream& operator=(const ScopedMessageStream&) = delete;
    ~ScopedMessageStream() { setMessageStream(previous_); }

private:
    std::ostream* previous_;
};

}  // namespace tessara
