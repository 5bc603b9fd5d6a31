// The digest, Base64 and search operations of the library instance: files, the standard
// streams and code page conversions around the pure stream code.
#include <fcntl.h>
#include <io.h>
#include <share.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "util/digest/base64.h"
#include "util/digest/hmac_md5.h"
#include "util/digest/md5.h"
#include "util/digest/search.h"
#include "util/digest/stdio_stream.h"
#include "util/digest/wipe.h"
#include "util/file_target.h"
#include "util/library.h"

namespace qorutil {
namespace {

// A UTF-16 text in the system ANSI code page (no flags: characters the code page cannot hold
// become its default character). Cleared before it is freed: it may be a key or a secret text.
class AnsiText {
public:
    explicit AnsiText(const WCHAR *text)
    {
        if (text == nullptr)
            return;
        const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            return;
        m_data = static_cast<char *>(std::calloc(static_cast<size_t>(size), 1));
        if (m_data == nullptr)
            return;
        if (WideCharToMultiByte(CP_ACP, 0, text, -1, m_data, size, nullptr, nullptr) != size) {
            std::free(m_data);
            m_data = nullptr;
            return;
        }
        m_size = static_cast<size_t>(size);
    }
    ~AnsiText()
    {
        if (m_data) {
            fnWipe(m_data, m_size);
            std::free(m_data);
        }
    }
    AnsiText(const AnsiText &) = delete;
    AnsiText &operator=(const AnsiText &) = delete;

    bool ok() const { return m_data != nullptr; }
    const char *get() const { return m_data; }

private:
    char *m_data = nullptr;
    size_t m_size = 0;
};

void widenDigits(const char *digits, WCHAR *out, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<WCHAR>(static_cast<unsigned char>(digits[i]));
}

// A file opened for reading in binary mode with full sharing; the pure code reads it in blocks
// of its own, so the run-time library's buffer would only add a copy.
std::FILE *openForReading(const char *path)
{
    std::FILE *file = _fsopen(path, "rb", _SH_DENYNO);
    if (file)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

std::FILE *openForReading(const WCHAR *path)
{
    std::FILE *file = _wfsopen(path, L"rb", _SH_DENYNO);
    if (file)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// One side of a Base64 conversion: a file of its own, or a standard stream switched to binary
// mode for the call and switched back afterwards (the host may rely on its text mode).
class Base64Stream {
public:
    Base64Stream() = default;
    Base64Stream(const Base64Stream &) = delete;
    Base64Stream &operator=(const Base64Stream &) = delete;

    // The process's standard input or output; false when it has none or its mode cannot be set.
    bool openStandard(bool forOutput)
    {
        m_standard = true;
        std::FILE *stream = forOutput ? stdout : stdin;
        const int fd = _fileno(stream);
        if (fd < 0)
            return false; // a process without that standard stream: cannot be opened
        if (forOutput)
            std::fflush(stream);
        m_previousMode = _setmode(fd, _O_BINARY);
        if (m_previousMode == -1)
            return false;
        m_file = stream;
        return true;
    }

    // The input file, read in binary mode with full sharing.
    bool openInput(const WCHAR *path)
    {
        m_file = _wfsopen(path, L"rb", _SH_DENYNO);
        if (m_file)
            std::setvbuf(m_file, nullptr, _IONBF, 0);
        return m_file != nullptr;
    }

    // The output file, created or emptied, with full sharing; refused with kB64SameFile, before
    // it is emptied, when it is the file the input reads under whatever name.
    int openOutput(const WCHAR *path, HANDLE input)
    {
        TargetOpen outcome;
        const HANDLE h = createTarget(path, input, outcome);
        if (outcome == TargetOpen::kIsSource)
            return kB64SameFile;
        if (h == INVALID_HANDLE_VALUE)
            return kB64OpenError;
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
        if (fd < 0) {
            CloseHandle(h);
            return kB64OpenError;
        }
        m_file = _fdopen(fd, "wb");
        if (m_file == nullptr) {
            _close(fd);
            return kB64OpenError;
        }
        std::setvbuf(m_file, nullptr, _IONBF, 0);
        return kB64Done;
    }

    std::FILE *file() const { return m_file; }
    bool standard() const { return m_standard; }
    HANDLE handle() const { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_file))); }

    // Ends the use of a standard stream: flushes what was written and restores its mode.
    // Returns false when the flush failed.
    bool releaseStandard()
    {
        if (!m_standard || m_file == nullptr)
            return true;
        const bool flushed = std::fflush(m_file) == 0;
        _setmode(_fileno(m_file), m_previousMode);
        m_file = nullptr;
        return flushed;
    }

    // Ends the use of the input, whichever kind it is.
    void releaseInput()
    {
        if (m_standard)
            releaseStandard();
        else if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
    }

private:
    bool m_standard = false;
    std::FILE *m_file = nullptr;
    int m_previousMode = -1;
};

// Opens the output beside an open input: a file through openOutput, the standard output after
// the same identity check (a standard output appended to the input file would grow as it is read).
int fnOpenBase64Output(Base64Stream &out, const WCHAR *path, Base64Stream &in)
{
    if (path != nullptr)
        return out.openOutput(path, in.handle());
    if (!out.openStandard(true))
        return kB64OpenError;
    if (sameFile(in.handle(), out.handle())) {
        out.releaseStandard();
        return kB64SameFile;
    }
    return kB64Done;
}

int runBase64(const WCHAR *input, const WCHAR *output, bool encode, int linesize)
{
    Base64Stream in;
    if (!(input ? in.openInput(input) : in.openStandard(false))) {
        in.releaseInput();
        return kB64OpenError;
    }
    Base64Stream out;
    const int opened = fnOpenBase64Output(out, output, in);
    if (opened != kB64Done) {
        in.releaseInput();
        return opened;
    }

    StdioSource source(in.file());
    StdioSink sink(out.file());
    int code = encode ? fnEncodeBase64Stream(source, sink, linesize) : fnDecodeBase64Stream(source, sink);
    if (std::ferror(in.file()) || std::ferror(out.file()))
        code = kB64IoError;

    if (out.standard()) {
        if (!out.releaseStandard())
            code = kB64IoError;
    } else if (std::fclose(out.file()) != 0) {
        std::fprintf(stderr, "%s: %s\n", fnBase64Message(kB64MsgClose), std::strerror(errno));
        code = kB64IoError;
    }
    in.releaseInput();
    return code;
}

// A narrow path in a work area of 4096 UTF-16 characters; null stays null (standard stream).
bool widenPath(const char *path, WCHAR (&area)[4096], const WCHAR *&result)
{
    if (path == nullptr) {
        result = nullptr;
        return true;
    }
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, area, 4096) == 0)
        return false;
    result = area;
    return true;
}

} // namespace

int UtilLibrary::MD5StringA(const char *text, char *digest32) const
{
    if (text == nullptr || digest32 == nullptr)
        return -1;
    unsigned char digest[kMd5DigestLen];
    fnMd5Bytes(reinterpret_cast<const unsigned char *>(text), std::strlen(text), digest);
    fnMd5DigestText(digest, digest32);
    fnWipe(digest, sizeof digest);
    return 0;
}

int UtilLibrary::MD5StringW(const WCHAR *text, WCHAR *digest32) const
{
    if (text == nullptr || digest32 == nullptr)
        return -1;
    AnsiText ansi(text);
    if (!ansi.ok())
        return -1;
    char digits[kMd5TextLen + 1] = {};
    const int rc = MD5StringA(ansi.get(), digits);
    if (rc == 0)
        widenDigits(digits, digest32, kMd5TextLen);
    fnWipe(digits, sizeof digits);
    return rc;
}

namespace {

// The digests of a file, for both path forms: a wide path is opened as it is, never through the
// ANSI code page, whose look-alike replacements ("\u03a9.bin" becomes "O.bin") would read another
// file. The digits are ASCII text.
template <class Char> int md5OfFile(const Char *path, char *digest32)
{
    std::FILE *file = openForReading(path);
    if (file == nullptr)
        return -1;
    WipedBuffer work(kStreamBlock);
    unsigned char digest[kMd5DigestLen];
    StdioSource source(file);
    int rc = work.ok() ? fnMd5Source(source, work.data(), work.size(), digest) : -1;
    std::fclose(file);
    if (rc == 0)
        fnMd5DigestText(digest, digest32);
    fnWipe(digest, sizeof digest);
    return rc;
}

template <class Char> int hmacMd5OfFile(const Char *path, const char *key, char *digest32)
{
    std::FILE *file = openForReading(path);
    if (file == nullptr)
        return -1;
    WipedBuffer work(kStreamBlock);
    unsigned char digest[kMd5DigestLen];
    StdioSource source(file);
    int rc = work.ok() ? fnHmacMd5Source(source, reinterpret_cast<const unsigned char *>(key), std::strlen(key),
                                         work.data(), work.size(), digest)
                       : -1;
    std::fclose(file);
    if (rc == 0)
        fnMd5DigestText(digest, digest32);
    fnWipe(digest, sizeof digest);
    return rc;
}

} // namespace

int UtilLibrary::MD5FileA(const char *path, char *digest32) const
{
    if (path == nullptr || digest32 == nullptr)
        return -1;
    return md5OfFile(path, digest32);
}

int UtilLibrary::MD5FileW(const WCHAR *path, WCHAR *digest32) const
{
    if (path == nullptr || digest32 == nullptr)
        return -1;
    char digits[kMd5TextLen + 1] = {};
    const int rc = md5OfFile(path, digits);
    if (rc == 0)
        widenDigits(digits, digest32, kMd5TextLen);
    fnWipe(digits, sizeof digits);
    return rc;
}

int UtilLibrary::HMACMD5FileA(const char *path, const char *key, char *digest32) const
{
    if (path == nullptr || key == nullptr || digest32 == nullptr)
        return -1;
    return hmacMd5OfFile(path, key, digest32);
}

int UtilLibrary::HMACMD5FileW(const WCHAR *path, const WCHAR *key, WCHAR *digest32) const
{
    if (path == nullptr || key == nullptr || digest32 == nullptr)
        return -1;
    // The key's bytes are those of its ANSI form; the path stays wide.
    AnsiText ansiKey(key);
    if (!ansiKey.ok())
        return -1;
    char digits[kMd5TextLen + 1] = {};
    const int rc = hmacMd5OfFile(path, ansiKey.get(), digits);
    if (rc == 0)
        widenDigits(digits, digest32, kMd5TextLen);
    fnWipe(digits, sizeof digits);
    return rc;
}

int UtilLibrary::EncodeBase64W(const WCHAR *input, const WCHAR *output, int linesize) const
{
    return runBase64(input, output, true, linesize);
}

int UtilLibrary::DecodeBase64W(const WCHAR *input, const WCHAR *output) const
{
    return runBase64(input, output, false, 0);
}

int UtilLibrary::EncodeBase64A(const char *input, const char *output, int linesize) const
{
    WCHAR inArea[4096], outArea[4096];
    const WCHAR *in = nullptr, *out = nullptr;
    if (!widenPath(input, inArea, in) || !widenPath(output, outArea, out))
        return kB64PathError;
    return EncodeBase64W(in, out, linesize);
}

int UtilLibrary::DecodeBase64A(const char *input, const char *output) const
{
    WCHAR inArea[4096], outArea[4096];
    const WCHAR *in = nullptr, *out = nullptr;
    if (!widenPath(input, inArea, in) || !widenPath(output, outArea, out))
        return kB64PathError;
    return DecodeBase64W(in, out);
}

int UtilLibrary::SearchStringW(const WCHAR *path, const WCHAR *text, unsigned int wide) const
{
    if (path == nullptr || text == nullptr)
        return -1;
    char ansi[1024];
    const unsigned char *pattern = nullptr;
    size_t length = 0;
    if ((wide & 0xFFFF) == 0) {
        const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi, nullptr, nullptr);
        if (n == 0)
            return -1;
        pattern = reinterpret_cast<const unsigned char *>(ansi);
        length = static_cast<size_t>(n) - 1;
    } else {
        // WCHAR is a UTF-16LE code unit here: the text's own bytes are the pattern.
        pattern = reinterpret_cast<const unsigned char *>(text);
        length = std::wcslen(text) * sizeof(WCHAR);
    }

    std::FILE *file = openForReading(path);
    int64_t result = -1;
    if (file != nullptr) {
        StdioSource source(file);
        result = fnSearchSource(source, pattern, length);
        if (std::fclose(file) != 0)
            result = -1;
    }
    fnWipe(ansi, sizeof ansi);
    // An offset the 32-bit result cannot carry is no answer the host could use.
    return result > INT_MAX ? -1 : static_cast<int>(result);
}

int UtilLibrary::SearchStringA(const char *path, const char *text, unsigned int wide) const
{
    if (path == nullptr || text == nullptr)
        return -1;
    WCHAR widePath[1024], wideText[1024];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, 1024) == 0 ||
        MultiByteToWideChar(CP_ACP, 0, text, -1, wideText, 1024) == 0)
        return -1;
    const int result = SearchStringW(widePath, wideText, wide & 0xFFFF);
    fnWipe(wideText, sizeof wideText);
    return result;
}

} // namespace qorutil
