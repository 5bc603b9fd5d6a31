// The QORutil.dll commands: compression, digests, Base64, search and the cipher. Each binds only
// the exports it calls, with GetProcAddress, as a host that loads the DLL at run time does.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "commands.h"
#include "file_lists.h"
#include "qorutil.h"
#include "result_texts.h"
#include "stream_file.h"
#include "util_library.h"

namespace qorhost {

namespace {

// "cannot ACTION FILE[ into TARGET]: MEANING (EXPORT RC)": what failed, on which files, why.
int failed(const char *action, const std::string &files, const char *meaning, const char *exportName, int rc)
{
    return fail(kFailed, "cannot %s %s: %s (%s %d)", action, files.c_str(), meaning, exportName, rc);
}

// Names both files for a message. The second call has to pass Output, as the default would call a
// "-" of --out the standard input. For --in - --out a.b64 the result is "the standard input into
// a.b64".
std::string inOut(const Arguments &args)
{
    return fileName(args.get(L"--in")) + " into " + fileName(args.get(L"--out"), StreamFile::Output);
}

// A missing option and an empty value are refused alike. Callers test the result as a condition,
// so kDone has to be 0 for them to go on.
int needInOut(const Arguments &args, const char *command)
{
    if (args.get(L"--in").empty() || args.get(L"--out").empty())
        return usageError("%s needs --in and --out", command);
    return kDone;
}

// The order matters: arguments first, then the library, then the files. A missing DLL is thus
// noticed before the standard input is read into a temporary file, and the target reaches the
// standard output only after the export succeeded.
int compressCommand(const Arguments &args)
{
    if (const int rc = needInOut(args, "compress"))
        return rc;
    UtilLibrary lib;
    auto compress = QOR_BIND_UTIL(lib, fnCompressFileW);
    if (compress == nullptr)
        return kNoLibrary;
    StreamFile in(args.get(L"--in"), StreamFile::Input), out(args.get(L"--out"), StreamFile::Output);
    // The StreamFile constructor has already printed the reason, so none is added here.
    if (!in.ok() || !out.ok())
        return kFailed;
    const int rc = compress(in.path(), out.path());
    if (rc != 0)
        return failed("compress", inOut(args),
                      "the source cannot be opened, the target cannot be created or is the source itself",
                      "fnCompressFileW", rc);
    // For a plain file finish() has nothing to do and returns true. For "-" the container is still
    // in the temporary file and has to be copied out before out is destroyed.
    return out.finish() ? kDone : fail(kFailed, "cannot write the standard output");
}

// Takes the same steps in the same order as compressCommand. A container that is refused leaves
// the standard output empty, because finish() is not reached.
int decompressCommand(const Arguments &args)
{
    if (const int rc = needInOut(args, "decompress"))
        return rc;
    UtilLibrary lib;
    auto decompress = QOR_BIND_UTIL(lib, fnDecompressFileW);
    if (decompress == nullptr)
        return kNoLibrary;
    StreamFile in(args.get(L"--in"), StreamFile::Input), out(args.get(L"--out"), StreamFile::Output);
    if (!in.ok() || !out.ok())
        return kFailed;
    const int rc = decompress(in.path(), out.path());
    if (rc != 0)
        return failed("decompress", inOut(args),
                      "the container cannot be opened or read, it is no QORPACK container, the target cannot be "
                      "created or is the container itself",
                      "fnDecompressFileW", rc);
    // Fails when the temporary file cannot be reopened or the standard output does not take all of
    // it.
    return out.finish() ? kDone : fail(kFailed, "cannot write the standard output");
}

// Both spellings are separate options, so code that asks for the list form has to go through here
// and not test one of them.
bool checking(const Arguments &args) { return args.has(L"-c") || args.has(L"--check"); }

// The options of md5sum's -c form mean nothing without -c: refused, as md5sum refuses them.
int needListForm(const Arguments &args, const char *command)
{
    if (!checking(args))
        for (const wchar_t *option : {L"--status", L"--strict", L"-w", L"--warn", L"--ignore-missing"})
            if (args.has(option))
                return usageError("%s %s belongs to -c", command, narrow(option).c_str());
    return kDone;
}

// md5 FILE... and md5 -c [LIST...] (file_lists.cpp): one DLL load for every file.
int md5ManyFiles(const Arguments &args)
{
    // Must live until the digests are done, since md5 points into the DLL it loaded.
    UtilLibrary lib;
    auto md5 = QOR_BIND_UTIL(lib, fnMD5FileW);
    if (md5 == nullptr)
        return kNoLibrary;
    // Wraps the export in the form that checkLists and digestFiles share with hmac, together with
    // the names for their messages.
    const FileDigest digest{"fnMD5FileW", "MD5", [md5](const wchar_t *path, WCHAR *out) { return md5(path, out); }};
    return checking(args) ? checkLists(args, digest) : digestFiles(args, digest);
}

// Chooses between three ways. FILE operands or -c go to md5ManyFiles; otherwise exactly one of
// --text and --file is digested and printed as bare digits without a file name.
int md5Command(const Arguments &args)
{
    if (const int rc = needListForm(args, "md5"))
        return rc;
    // Refuses a mix of the two forms and names what does not fit: the first operand, or -c when
    // there is none.
    if ((!args.operands.empty() || checking(args)) && (args.has(L"--text") || args.has(L"--file")))
        return usageError("unexpected argument %s (md5 takes FILE names or -c, or one --text or --file, not both)",
                          narrow(args.operands.empty() ? L"-c" : args.operands.front()).c_str());
    if (checking(args) || !args.operands.empty())
        return md5ManyFiles(args);
    // Equal answers mean that both options or neither was given; each is an error.
    if (args.has(L"--text") == args.has(L"--file"))
        return usageError("md5 needs either --text or --file, or FILE names");
    UtilLibrary lib;
    WCHAR digest[33] = {}; // the export writes 32 digits and no terminator
    // Only the export that the chosen option needs is bound. Testing for presence instead of
    // content lets an empty text be digested.
    if (args.has(L"--text")) {
        auto md5 = QOR_BIND_UTIL(lib, fnMD5StringW);
        if (md5 == nullptr)
            return kNoLibrary;
        const int rc = md5(args.get(L"--text").c_str(), digest);
        if (rc != 0)
            return fail(kFailed, "cannot digest the text: no memory (fnMD5StringW %d)", rc);
    } else {
        auto md5 = QOR_BIND_UTIL(lib, fnMD5FileW);
        if (md5 == nullptr)
            return kNoLibrary;
        StreamFile file(args.get(L"--file"), StreamFile::Input);
        if (!file.ok())
            return kFailed;
        const int rc = md5(file.path(), digest);
        if (rc != 0)
            return failed("digest", fileName(args.get(L"--file")), "the file cannot be opened or read", "fnMD5FileW", rc);
    }
    std::printf("%s\n", narrow(digest).c_str());
    return kDone;
}

// Follows the same split as md5Command, but has no text form and needs a key in every case.
int hmacCommand(const Arguments &args)
{
    if (const int rc = needListForm(args, "hmac"))
        return rc;
    const bool many = checking(args) || !args.operands.empty();
    if (many && args.has(L"--file"))
        return usageError("unexpected argument %s (hmac takes FILE names or -c, or one --file, not both)",
                          narrow(args.operands.empty() ? L"-c" : args.operands.front()).c_str());
    // --file must have a value unless operands or -c take its place. --key only has to be present,
    // so an empty key is passed on to the export.
    if ((!many && args.get(L"--file").empty()) || !args.has(L"--key"))
        return usageError("hmac needs --file and --key (or --key and FILE names)");
    UtilLibrary lib;
    auto hmac = QOR_BIND_UTIL(lib, fnHMACMD5FileW);
    if (hmac == nullptr)
        return kNoLibrary;
    if (many) {
        const std::wstring key = args.get(L"--key");
        // The lambda holds its own copy of the key, so the pointer handed to the export is valid
        // for each file for as long as the digest object exists.
        const FileDigest digest{"fnHMACMD5FileW", "HMAC-MD5",
                                [hmac, key](const wchar_t *path, WCHAR *out) { return hmac(path, key.c_str(), out); }};
        return checking(args) ? checkLists(args, digest) : digestFiles(args, digest);
    }
    // Room for the 32 digits of an HMAC-MD5 and a zero that ends the string for narrow().
    WCHAR digest[33] = {};
    StreamFile file(args.get(L"--file"), StreamFile::Input);
    if (!file.ok())
        return kFailed;
    const int rc = hmac(file.path(), args.get(L"--key").c_str(), digest);
    if (rc != 0)
        return failed("digest", fileName(args.get(L"--file")), "the file cannot be opened or read", "fnHMACMD5FileW", rc);
    std::printf("%s\n", narrow(digest).c_str());
    return kDone;
}

// "-" stands for the standard stream, which the Base64 exports take as a null path.
const wchar_t *streamPath(const std::wstring &path) { return path == L"-" ? nullptr : path.c_str(); }

// Turns the three known results into their meaning. Another value is reported as unexpected, with
// the number in the message, so it can still be looked up.
int base64Failed(const Arguments &args, const char *action, const char *exportName, int rc)
{
    return failed(action, inOut(args),
                  rc == QOR_B64_OPEN_ERROR  ? "the input cannot be opened or the output cannot be created"
                  : rc == QOR_B64_IO_ERROR  ? "a read or write error; the output file is not removed"
                  : rc == QOR_B64_SAME_FILE ? "the output is the input file itself; both are left as they were"
                                            : "unexpected result",
                  exportName, rc);
}

int base64EncodeCommand(const Arguments &args)
{
    if (const int rc = needInOut(args, "base64-encode"))
        return rc;
    UtilLibrary lib;
    auto encode = QOR_BIND_UTIL(lib, fnEncodeBase64W);
    if (encode == nullptr)
        return kNoLibrary;
    // streamPath() returns pointers into these strings, so they have to stay alive until the
    // export returns. No StreamFile is used, as the export works on the standard streams itself.
    const std::wstring in = args.get(L"--in"), out = args.get(L"--out");
    // Whatever this program still holds in its buffer has to leave before the export writes to the
    // same stream, or the two outputs could change places.
    std::fflush(stdout);
    const int rc = encode(streamPath(in), streamPath(out), static_cast<int>(args.number(L"--line-size", 76)));
    std::fflush(stdout);
    return rc == 0 ? kDone : base64Failed(args, "encode", "fnEncodeBase64W", rc);
}

// Like base64EncodeCommand without a line size, including the flushes on both sides of the call.
int base64DecodeCommand(const Arguments &args)
{
    if (const int rc = needInOut(args, "base64-decode"))
        return rc;
    UtilLibrary lib;
    auto decode = QOR_BIND_UTIL(lib, fnDecodeBase64W);
    if (decode == nullptr)
        return kNoLibrary;
    // Kept as variables for the pointers that streamPath() takes from them.
    const std::wstring in = args.get(L"--in"), out = args.get(L"--out");
    std::fflush(stdout);
    const int rc = decode(streamPath(in), streamPath(out));
    std::fflush(stdout);
    return rc == 0 ? kDone : base64Failed(args, "decode", "fnDecodeBase64W", rc);
}

// Operands select the form for many files, which searchFiles handles as a whole. The single form
// prints a bare offset and tells "not found" from a failure by the exit code.
int searchCommand(const Arguments &args)
{
    const bool many = !args.operands.empty();
    if (many && args.has(L"--file"))
        return usageError("unexpected argument %s (search takes FILE names or one --file, not both)",
                          narrow(args.operands.empty() ? L"-c" : args.operands.front()).c_str());
    // A pattern has to be given in both forms; the --file value is needed only when no operands
    // name the files.
    if ((!many && args.get(L"--file").empty()) || !args.has(L"--text"))
        return usageError("search needs --file and --text (or --text and FILE names)");
    UtilLibrary lib;
    auto search = QOR_BIND_UTIL(lib, fnSearchStringW);
    if (search == nullptr)
        return kNoLibrary;
    if (many)
        return searchFiles(args, search);
    StreamFile file(args.get(L"--file"), StreamFile::Input);
    if (!file.ok())
        return kFailed;
    // The result is the offset plus one, so that 0 can mean "not found" and a negative value an
    // error. A match at the very start returns 1 and is printed as 0.
    const int rc = search(file.path(), args.get(L"--text").c_str(), args.has(L"--wide") ? 1 : 0);
    if (rc < 0)
        return failed("search", fileName(args.get(L"--file")),
                      "the file cannot be opened or read, or the text cannot be converted", "fnSearchStringW", rc);
    if (rc == 0) {
        // Like grep: nothing on stdout, the exit code says it; -q drops the message too.
        if (!args.quiet)
            fail(0, "\"%s\" does not occur in %s", narrow(args.get(L"--text")).c_str(), fileName(args.get(L"--file")).c_str());
        return kNotFound;
    }
    std::printf("%d\n", rc - 1); // the byte offset alone, for scripts
    return kDone;
}

// The cipher works on whole 8-byte blocks, four UTF-16 characters each.
constexpr size_t kCharsPerBlock = 4;

// Brings the text to whole blocks, has the export encipher it and prints the digits. The output
// can be given to decipher as --hex, with the same key and the same two initialisation vector
// halves.
int encipherCommand(const Arguments &args)
{
    if (!args.has(L"--text") || !args.has(L"--key"))
        return usageError("encipher needs --text and --key");
    std::wstring text = args.get(L"--text");
    // An empty text passes this test too and reaches the export with a length of 0.
    if (text.size() % kCharsPerBlock != 0) {
        if (!args.has(L"--pad"))
            return usageError("the text has %u characters; the cipher takes a multiple of 4 (use --pad)",
                              static_cast<unsigned>(text.size()));
        // Adds what the last block lacks: 5 characters leave a remainder of 1, so 3 zeros make it
        // 8. The test above keeps a text that already fits from getting a whole extra block.
        text.append(kCharsPerBlock - text.size() % kCharsPerBlock, L'\0');
    }
    UtilLibrary lib;
    auto encipher = QOR_BIND_UTIL(lib, fnEncodeBFW);
    if (encipher == nullptr)
        return kNoLibrary;
    const std::wstring key = args.get(L"--key");
    // Two bytes for each UTF-16 character, so one block of 4 characters is 8 bytes.
    const unsigned plainBytes = static_cast<unsigned>(text.size() * 2);
    // Each byte becomes two digits, each digit one WCHAR. One block of 8 bytes needs 16 of them;
    // the vector has 18, and the spare zeros end the string for narrow().
    std::vector<WCHAR> hex(2 * plainBytes + 2, 0);
    // The two lengths have different units: the text is measured in bytes, the key in characters.
    const int rc = encipher(hex.data(), text.data(), plainBytes, key.c_str(), static_cast<unsigned>(key.size()),
                            args.number(L"--left-iv", 0), args.number(L"--right-iv", 0));
    if (rc != 0)
        return fail(kFailed, "cannot encipher the text: key empty or longer than 28 characters, initialisation vector "
                             "refused, or not whole blocks (fnEncodeBFW %d)", rc);
    std::printf("%s\n", narrow(hex.data()).c_str());
    return kDone;
}

// Checks and normalises the digits before the library is loaded, so a typing error is reported as
// wrong usage and not as a failure of the export.
int decipherCommand(const Arguments &args)
{
    if (!args.has(L"--hex") || !args.has(L"--key"))
        return usageError("decipher needs --hex and --key");
    std::wstring hex = args.get(L"--hex");
    // By reference, because lowercase digits are changed in place. The conversion comes before the
    // test, so "af" becomes "AF" and passes, while "g" stays as it is and is refused.
    for (wchar_t &c : hex) {
        if (c >= L'a' && c <= L'f')
            c = static_cast<wchar_t>(c - L'a' + L'A'); // the export reads uppercase digits only
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')))
            return usageError("--hex takes hexadecimal digits only");
    }
    // 4 times 4 is 16: a block of 8 bytes is written with two digits a byte. 24 digits are one and
    // a half blocks and are refused.
    if (hex.size() % (kCharsPerBlock * 4) != 0)
        return usageError("--hex has %u digits; the cipher text has 16 digits per block", static_cast<unsigned>(hex.size()));
    UtilLibrary lib;
    auto decipher = QOR_BIND_UTIL(lib, fnDecodeBFW);
    if (decipher == nullptr)
        return kNoLibrary;
    const std::wstring key = args.get(L"--key");
    // CipherLen counts UTF-16 bytes of the digits; the plain data is a quarter of that, and the
    // export adds two zero bytes, so the buffer is one character longer than the text.
    const unsigned cipherLen = static_cast<unsigned>(hex.size() * 2);
    // For one block, 16 digits give a cipherLen of 32, and 32 / 8 + 1 makes 5 characters: four of
    // text and one for the two zero bytes.
    std::vector<WCHAR> plain(cipherLen / 8 + 1, 0);
    // The key length counts characters while cipherLen counts bytes. Both initialisation vector
    // halves have to be those used for enciphering.
    const int rc = decipher(hex.c_str(), cipherLen, plain.data(), key.c_str(), static_cast<unsigned>(key.size()),
                            args.number(L"--left-iv", 0), args.number(L"--right-iv", 0));
    if (rc != 0)
        return fail(kFailed, "cannot decipher the text: key empty or longer than 28 characters, initialisation vector "
                             "refused, or not whole blocks (fnDecodeBFW %d)", rc);
    std::printf("%s\n", narrow(plain.data()).c_str()); // up to the first zero character: --pad's padding goes
    return kDone;
}

// md5sum's options of its -c form.
const Option kCheck{L"-c", OptionKind::Flag, "check the md5sum lists LIST... (none or -: the standard input)"};
const Option kCheckLong{L"--check", OptionKind::Flag, "the same as -c"};
// Not the --status of listen and send, which prints connection data. Both constants are called
// kStatus, and the unnamed namespace of each source file keeps them apart.
const Option kStatus{L"--status", OptionKind::Flag, "-c: print nothing but unreadable files; the exit code says it"};
const Option kStrict{L"--strict", OptionKind::Flag, "-c: exit 1 also for improperly formatted lines"};
const Option kWarn{L"-w", OptionKind::Flag, "-c: name every improperly formatted line"};
// An option of its own, like --check, so code that looks for warnings has to test both spellings.
const Option kWarnLong{L"--warn", OptionKind::Flag, "the same as -w"};
const Option kIgnoreMissing{L"--ignore-missing", OptionKind::Flag, "-c: pass over listed files that do not exist"};

const Option kIn{L"--in", OptionKind::Text, "the input file, - for standard input"};
const Option kOut{L"--out", OptionKind::Text, "the output file (created or truncated), - for standard output"};
// For encipher and decipher only. The entry for hmac describes its own --key, because this limit
// belongs to the cipher.
const Option kKey{L"--key", OptionKind::Text, "the key text, at most 28 characters"};
// The commands hand both halves on as they were given. A value the export does not accept shows up
// as its non-zero result, not as a usage error.
const Option kLeftIv{L"--left-iv", OptionKind::Number,
                         "first half of the initialisation vector: 0 or 0x76543210..0xFEDCBA98 (default 0)"};
const Option kRightIv{L"--right-iv", OptionKind::Number,
                          "second half of the initialisation vector: at most 0x76543210 (default 0)"};

} // namespace

const std::vector<Command> &utilCommands()
{
    // Created by the first call and unchanged afterwards, so references to the entries stay valid.
    // The trailing true stands at md5, hmac and search, the commands that read FILE operands.
    static const std::vector<Command> commands = {
        {L"compress", "--in F --out C", "compress file F into the QORPACK container C (\"-\": standard stream)",
         {kIn, kOut}, &compressCommand},
        {L"decompress", "--in C --out F", "restore file F from the QORPACK container C (\"-\": standard stream)",
         {kIn, kOut}, &decompressCommand},
        {L"md5", "(--text T | --file F | FILE... | -c [LIST...])",
         "MD5 of a text (ANSI code page), a file, or FILE... as md5sum lines; -c checks such lists (-q: no OK lines)",
         {{L"--text", OptionKind::Text, "the text"}, {L"--file", OptionKind::Text, "the file, - for standard input"},
          kCheck, kCheckLong, kStatus, kStrict, kWarn, kWarnLong, kIgnoreMissing},
         &md5Command, true},
        {L"hmac", "--key K (--file F | FILE... | -c [LIST...])",
         "HMAC-MD5 under key K of file F, or of FILE... as md5sum lines; -c checks such lists",
         {{L"--file", OptionKind::Text, "the file, - for standard input"}, {L"--key", OptionKind::Text, "the key text"},
          kCheck, kCheckLong, kStatus, kStrict, kWarn, kWarnLong, kIgnoreMissing},
         &hmacCommand, true},
        {L"base64-encode", "--in F --out B [--line-size N]", "encode file F as Base64 text B (\"-\": standard stream)",
         {{L"--in", OptionKind::Text, "the input file, - for standard input"},
          {L"--out", OptionKind::Text, "the output file, - for standard output"},
          {L"--line-size", OptionKind::Number, "characters per line, rounded down to a multiple of 4 (default 76)"}},
         &base64EncodeCommand},
        {L"base64-decode", "--in B --out F", "decode Base64 text B into file F (\"-\": standard stream)",
         {{L"--in", OptionKind::Text, "the input file, - for standard input"},
          {L"--out", OptionKind::Text, "the output file, - for standard output"}},
         &base64DecodeCommand},
        {L"search", "--text T [--wide] (--file F | FILE...)",
         "byte offset of the first T in F (exit 6: none); for FILE... NAME:OFFSET of each file that holds it",
         {{L"--file", OptionKind::Text, "the file, - for standard input"},
          {L"--text", OptionKind::Text, "the text, searched as ANSI bytes"},
          {L"--wide", OptionKind::Flag, "search the text as UTF-16LE bytes instead"}},
         &searchCommand, true},
        {L"encipher", "--text T --key K [--pad] [--left-iv X] [--right-iv Y]",
         "Blowfish-CBC of the UTF-16 text T, printed as hexadecimal digits",
         {{L"--text", OptionKind::Text, "the text; a multiple of 4 characters"},
          kKey,
          {L"--pad", OptionKind::Flag, "fill the text up with zero characters to a multiple of 4"},
          kLeftIv,
          kRightIv},
         &encipherCommand},
        {L"decipher", "--hex H --key K [--left-iv X] [--right-iv Y]", "decipher the hexadecimal digits H and print the text",
         {{L"--hex", OptionKind::Text, "the cipher text, 16 digits per block"}, kKey, kLeftIv, kRightIv},
         &decipherCommand},
    };
    return commands;
}

} // namespace qorhost
