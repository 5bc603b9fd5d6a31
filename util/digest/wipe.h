// Clearing memory that held a key, a plain text or a digest, in a way the optimiser cannot drop
// as a dead store, and a zero-filled heap buffer that is cleared again before it is freed.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qorutil {

inline void fnWipe(void *p, size_t n)
{
    if (p == nullptr || n == 0)
        return;
    std::memset(p, 0, n);
    // The empty statement "uses" the memory, so the memset above is not a dead store.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Zero-filled on allocation, cleared on destruction; ok() is false when memory was not obtained.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t size) : m_size(size), m_data(static_cast<unsigned char *>(std::calloc(size ? size : 1, 1))) {}
    ~WipedBuffer()
    {
        if (m_data) {
            fnWipe(m_data, m_size);
            std::free(m_data);
        }
    }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;

    bool ok() const { return m_data != nullptr; }
    unsigned char *data() { return m_data; }
    const unsigned char *data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    unsigned char *m_data;
};

} // namespace qorutil
