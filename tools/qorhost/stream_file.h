// "-" for a file in qorhost's arguments: the standard input of an option that names a file to
// read, the standard output of --out. The exports take paths, so the standard input is first
// copied into a temporary file, and an output goes to a temporary file that is copied to the
// standard output afterwards. The temporary file is removed when the object ends.
#pragma once

#include <string>

#include "commands.h"

namespace qorhost {

class StreamFile {
public:
    enum Direction { Input, Output };
    // Failures (no temporary file, the standard input cannot be read) are printed here.
    StreamFile(const std::wstring &path, Direction direction);
    ~StreamFile();
    StreamFile(const StreamFile &) = delete;
    StreamFile &operator=(const StreamFile &) = delete;

    bool ok() const { return ok_; }
    // The path to hand the export: the file itself, or the temporary file.
    const wchar_t *path() const { return path_.c_str(); }
    // After the export wrote an output: copies a temporary file to the standard output.
    bool finish();

private:
    Direction direction_;
    std::wstring path_;
    bool temporary_ = false;
    bool ok_ = false;
};

// The name of a file argument for messages: the path, or "the standard input" / "the standard
// output" for "-".
std::string fileName(const std::wstring &path, StreamFile::Direction direction = StreamFile::Input);

// kUsage (with the reason printed) when `option` of `command` is "-": the library works on that
// file by its name, so no standard stream can stand in for it; kDone otherwise.
int refuseStandardStream(const Arguments &args, const wchar_t *option, const char *command);

} // namespace qorhost
