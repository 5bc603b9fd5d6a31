// Byte streams over C runtime FILE streams (opened by the caller, not closed here).
#pragma once

#include <cstdio>

#include "util/digest/byte_stream.h"

namespace qorutil {

class StdioSource final : public ByteSource {
public:
    explicit StdioSource(std::FILE *file) : m_file(file) {}
    size_t read(unsigned char *buf, size_t size) override;
    bool failed() const override;

private:
    std::FILE *m_file;
};

class StdioSink final : public ByteSink {
public:
    explicit StdioSink(std::FILE *file) : m_file(file) {}
    bool write(const unsigned char *buf, size_t size) override;
    bool failed() const override;

private:
    std::FILE *m_file;
};

} // namespace qorutil
