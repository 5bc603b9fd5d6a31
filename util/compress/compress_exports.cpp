// The compression exports: file handles around the container reader and writer. Both files are
// opened in binary mode with full sharing, so other processes may read and write them meanwhile.
// A target that is the source itself, under whatever name, is refused before it is touched
// (util/file_target.h); the result stays -1, the one failure code of these exports.
#include <windows.h>

#include <memory>
#include <new>

#include "include/qorutil.h"
#include "util/compress/container.h"
#include "util/file_target.h"
#include "util/library.h"

namespace qorutil {
namespace {

constexpr DWORD kFullSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    ~FileHandle()
    {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

HANDLE openForReading(const WCHAR *path)
{
    return CreateFileW(path, GENERIC_READ, kFullSharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

class FileSource : public ByteSource {
public:
    explicit FileSource(HANDLE h) : h_(h) {}

    bool size(uint64_t &bytes) override
    {
        LARGE_INTEGER li;
        if (!GetFileSizeEx(h_, &li) || li.QuadPart < 0)
            return false;
        bytes = static_cast<uint64_t>(li.QuadPart);
        return true;
    }

    bool readAt(uint64_t offset, uint8_t *buffer, size_t n, size_t &got) override
    {
        got = 0;
        LARGE_INTEGER li;
        li.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(h_, li, nullptr, FILE_BEGIN))
            return false;
        // A file read is normally whole; keep reading until the request is met or the file ends.
        while (got < n) {
            DWORD chunk = 0;
            if (!ReadFile(h_, buffer + got, static_cast<DWORD>(n - got), &chunk, nullptr))
                return false;
            if (chunk == 0)
                break;
            got += chunk;
        }
        return true;
    }

private:
    HANDLE h_;
};

class FileSink : public ByteSink {
public:
    explicit FileSink(HANDLE h) : h_(h) {}

    bool write(const uint8_t *data, size_t n) override
    {
        if (n == 0)
            return true;
        DWORD written = 0;
        return WriteFile(h_, data, static_cast<DWORD>(n), &written, nullptr) && written == n;
    }

private:
    HANDLE h_;
};

// The narrow exports' paths in UTF-16, converted from the ANSI code page as the system's own
// narrow file calls convert them. The wide exports open their paths as they are: a conversion to
// the ANSI code page would turn characters it lacks into look-alikes ("\u03a9.bin" into "O.bin")
// and so open, or overwrite, another file.
class WidePath {
public:
    explicit WidePath(const char *path)
    {
        if (!path)
            return;
        const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
        if (n <= 0)
            return;
        text_.reset(new (std::nothrow) WCHAR[static_cast<size_t>(n)]);
        if (text_ && MultiByteToWideChar(CP_ACP, 0, path, -1, text_.get(), n) != n)
            text_.reset();
    }
    const WCHAR *get() const { return text_.get(); }

private:
    std::unique_ptr<WCHAR[]> text_;
};

// The processors this process may run on: a host limited to fewer (an affinity mask) gets no more
// coding threads than it has processors.
unsigned usableProcessors()
{
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    unsigned n = 0;
    for (; process != 0; process &= process - 1)
        ++n;
    return n;
}

} // namespace

int UtilLibrary::compressFile(const WCHAR *source, const WCHAR *target)
{
    if (!source || !target)
        return -1;
    FileHandle in(openForReading(source));
    if (!in.valid())
        return -1;
    FileSource src(in.get());
    // A source the container cannot describe is refused before a target exists.
    uint64_t size;
    if (!src.size(size) || size > qorpack::kMaxSourceSize)
        return -1;
    TargetOpen outcome;
    FileHandle out(createTarget(target, in.get(), outcome));
    if (!out.valid())
        return -1;
    FileSink dst(out.get());
    // Larger sources are coded on a few threads; the container is the same.
    return writeContainer(src, dst, usableProcessors());
}

int UtilLibrary::decompressFile(const WCHAR *container, const WCHAR *target)
{
    if (!container || !target)
        return -1;
    FileHandle in(openForReading(container));
    if (!in.valid())
        return -1;
    // Created (empty) before anything of the container is checked.
    TargetOpen outcome;
    FileHandle out(createTarget(target, in.get(), outcome));
    if (!out.valid())
        return -1;
    FileSource src(in.get());
    FileSink dst(out.get());
    return readContainer(src, dst);
}

} // namespace qorutil

extern "C" int __stdcall fnCompressFileA(const char *szSource, const char *szTarget)
{
    const qorutil::WidePath source(szSource), target(szTarget);
    if (!source.get() || !target.get())
        return -1;
    return qorutil::library().compressFile(source.get(), target.get());
}

extern "C" int __stdcall fnCompressFileW(const WCHAR *szSource, const WCHAR *szTarget)
{
    return qorutil::library().compressFile(szSource, szTarget);
}

extern "C" int __stdcall fnDecompressFileA(const char *szContainer, const char *szTarget)
{
    const qorutil::WidePath container(szContainer), target(szTarget);
    if (!container.get() || !target.get())
        return -1;
    return qorutil::library().decompressFile(container.get(), target.get());
}

extern "C" int __stdcall fnDecompressFileW(const WCHAR *szContainer, const WCHAR *szTarget)
{
    return qorutil::library().decompressFile(szContainer, szTarget);
}
