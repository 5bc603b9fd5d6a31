// Byte streams over memory, for the fuzz targets, the benchmarks and the tests. A source can
// hand out its bytes in short pieces (as a pipe does) and fail at a given offset (as a disk
// does); a sink can fail once it holds a given number of bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/digest/byte_stream.h"

namespace qorutil {

class MemorySource final : public ByteSource {
public:
    // `piece`: most bytes one read hands out (0: as many as asked for). `failAt`: the offset at
    // which reading fails; the bytes before it are still delivered.
    MemorySource(const void *data, size_t size, size_t piece = 0, size_t failAt = SIZE_MAX)
        : m_data(static_cast<const unsigned char *>(data)), m_size(size), m_piece(piece), m_failAt(failAt)
    {
    }

    // Like a FILE stream: a read returns fewer bytes than asked for only at the end or on an
    // error, so pieces are gathered until the request is full.
    size_t read(unsigned char *buf, size_t size) override
    {
        size_t total = 0;
        while (total < size && !m_failed) {
            size_t n = size - total;
            if (m_piece != 0 && n > m_piece)
                n = m_piece;
            const size_t limit = m_failAt < m_size ? m_failAt : m_size;
            if (m_pos + n > limit)
                n = limit - m_pos;
            if (n == 0) {
                m_failed = m_pos >= m_failAt;
                break;
            }
            std::memcpy(buf + total, m_data + m_pos, n);
            m_pos += n;
            total += n;
            ++m_reads;
        }
        return total;
    }
    bool failed() const override { return m_failed; }
    size_t position() const { return m_pos; }
    size_t reads() const { return m_reads; }

private:
    const unsigned char *m_data;
    size_t m_size;
    size_t m_piece;
    size_t m_failAt;
    size_t m_pos = 0;
    size_t m_reads = 0;
    bool m_failed = false;
};

class MemorySink final : public ByteSink {
public:
    explicit MemorySink(size_t failAt = SIZE_MAX) : m_failAt(failAt) {}

    bool write(const unsigned char *buf, size_t size) override
    {
        if (m_failed)
            return false;
        if (m_bytes.size() + size > m_failAt) {
            m_bytes.insert(m_bytes.end(), buf, buf + (m_failAt - m_bytes.size()));
            m_failed = true;
            return false;
        }
        m_bytes.insert(m_bytes.end(), buf, buf + size);
        return true;
    }
    bool failed() const override { return m_failed; }
    const std::vector<unsigned char> &bytes() const { return m_bytes; }

private:
    size_t m_failAt;
    std::vector<unsigned char> m_bytes;
    bool m_failed = false;
};

} // namespace qorutil
