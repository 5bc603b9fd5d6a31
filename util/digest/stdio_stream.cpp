/*
 * Maps reads and writes to fread and fwrite, with the FILE error flag as the failure state.
 */
#include "util/digest/stdio_stream.h"

namespace qorutil {

size_t StdioSource::read(unsigned char *buf, size_t size)
{
    return std::fread(buf, 1, size, m_file);
}

bool StdioSource::failed() const { return std::ferror(m_file) != 0; }

bool StdioSink::write(const unsigned char *buf, size_t size)
{
    // The flag is sticky: after a failed write, later ones are refused.
    if (std::ferror(m_file))
        return false;
    return size == 0 || std::fwrite(buf, 1, size, m_file) == size;
}

bool StdioSink::failed() const { return std::ferror(m_file) != 0; }

} // namespace qorutil
