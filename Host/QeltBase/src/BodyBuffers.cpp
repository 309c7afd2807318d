#include "BodyBuffers.h"

#include <utility>

namespace Qelt::detail {

namespace {

class ThreadBuffer {
public:
    ThreadBuffer() = default;
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    ThreadBuffer(ThreadBuffer&&) = delete;
    ThreadBuffer& operator=(ThreadBuffer&&) = delete;
    ~ThreadBuffer() { t_gone = true; }

    // Null once this thread's buffer has been destroyed, for bodies released
    // later in the thread's exit.
    static std::string* kept() {
        if (!BodyBuffers::kKeepsBuffers || t_gone) {
            return nullptr;
        }
        thread_local ThreadBuffer buffer;
        return &buffer.m_kept;
    }

private:
    // Trivially destructible, so never destroyed itself.
    static thread_local bool t_gone;

    std::string m_kept;
};

thread_local bool ThreadBuffer::t_gone = false;

} // namespace

std::string BodyBuffers::take(std::size_t bytes) {
    std::string buffer;
    if (std::string* kept = ThreadBuffer::kept();
        kept != nullptr && kept->capacity() >= bytes && kept->capacity() / 2 <= bytes) {
        buffer = std::exchange(*kept, std::string());
        buffer.clear();
    } else {
        buffer.reserve(bytes);
    }
    return buffer;
}

void BodyBuffers::keep(std::string buffer, std::size_t mostKeptBytes) noexcept {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kFewestKeptBytes || capacity > mostKeptBytes) {
        return;
    }
    if (std::string* kept = ThreadBuffer::kept(); kept != nullptr && kept->capacity() < capacity) {
        // The smaller one is freed with the argument.
        std::swap(*kept, buffer);
    }
}

} // namespace Qelt::detail
