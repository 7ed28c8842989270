// The library-wide message stream.
#include <tessara/core/output.hpp>

#include <iostream>
#include <mutex>

namespace tessara {

namespace {

std::mutex& streamLock()
{
    static std::mutex lock;
    return lock;
}

std::ostream*& currentStream()
{
    static std::ostream* stream = &std::cout;
    return stream;
}

}  // namespace

std::ostream* setMessageStream(std::ostream* stream)
{
    const std::lock_guard<std::mutex> guard(streamLock());
    std::ostream* previous = currentStream();
    currentStream() = stream;
    return previous;
}

std::ostream* messageStream()
{
    const std::lock_guard<std::mutex> guard(streamLock());
    return currentStream();
}

void writeMessage(const std::string& text)
{
    const std::lock_guard<std::mutex> guard(streamLock());
    if (std::ostream* stream = currentStream()) {
        *stream << text;
        stream->flush();
    }
}

}  // namespace tessara
