// The many-file forms of the digest and search commands, which run in one process over any
// number of files (one DLL load, one process start for all of them):
//   md5 FILE...           one md5sum line per file ("HASH  NAME")
//   md5 -c [LIST...]      checks lists in that format, with md5sum's messages and exit codes
//   hmac --key K FILE...  and hmac --key K -c [LIST...], the same with HMAC-MD5
//   search --text T FILE...  "NAME:OFFSET" for every file that holds the text
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "commands.h"

namespace qorhost {

// A digest of one file into 32 digits (no terminator), giving the export's result (0 done).
struct FileDigest {
    const char *exportName; // for messages: "fnMD5FileW"
    const char *tag;        // the tagged list form and the lists' messages: "MD5"
    std::function<int(const wchar_t *path, WCHAR *digest32)> digest;
};

// md5sum's FILE... form: exit 3 when a file cannot be digested (each named on stderr), 0 when all were.
int digestFiles(const Arguments &args, const FileDigest &digest);
// md5sum's -c form: 0 when every listed file was read and matches, 1 otherwise (md5sum's codes).
int checkLists(const Arguments &args, const FileDigest &digest);
// search over FILE...: 0 found in one or more files, 6 in none, 3 when a file could not be searched.
int searchFiles(const Arguments &args, int(__stdcall *search)(const WCHAR *, const WCHAR *, unsigned int));

} // namespace qorhost
