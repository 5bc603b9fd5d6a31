// crash_report.h: how a long-running bench host (the soak) says why it ended or stopped, for a
// run whose process ends in silence or never ends. Installed once at the start of the process:
//
//   - an unhandled exception, std::terminate and abort() print "CRASH ...": the code, the
//     faulting address as module+offset, the thread, and the return addresses found on that
//     thread's stack (module+offset; `addr2line -e <module>.debug` names them), then end the
//     process at once with 3, instead of waiting on a debugger or a message box;
//   - an end through exit() or a return from main that the program did not announce with
//     crashExitExpected() prints "EXIT" with the calling thread's stack
//     (an ExitProcess called directly goes unseen: Wine calls no TLS callback of the program at
//     the process's end);
//   - crashWatchMainThread(seconds) starts a watchdog: when the watched thread has not called
//     crashWatchBeat() for that long, it prints "STALL" with that thread's instruction pointer
//     and stack (it is suspended for the look, then resumed), once per stall.
//
// Everything is written with WriteFile to the standard error handle, without the C runtime,
// whose locks a crashed or stopped thread may hold.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <exception>

namespace qorbench {
namespace crash {

inline void rawWrite(const char *text)
{
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &done, nullptr);
}

// "name+0x1234" for an address inside a loaded module, else "0x...".
inline void describeAddress(DWORD address, char *out, size_t size)
{
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(address)), &module) &&
        GetModuleFileNameA(module, path, sizeof path) != 0) {
        const char *name = path;
        for (const char *p = path; *p != 0; ++p)
            if (*p == '\\' || *p == '/')
                name = p + 1;
        std::snprintf(out, size, "%s+0x%lx", name,
                      static_cast<unsigned long>(address - reinterpret_cast<DWORD>(module)));
    } else {
        std::snprintf(out, size, "0x%08lx", static_cast<unsigned long>(address));
    }
}

inline bool isCode(DWORD address)
{
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(address)), &info, sizeof info) == 0)
        return false;
    const DWORD exec = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && info.Type == MEM_IMAGE && (info.Protect & exec) != 0;
}

// The words on a stack from `from` upward that point into code: return addresses, mostly (a scan,
// not an unwind, so a stale one may show too). At most `limit` are printed.
inline void printStack(DWORD from, int limit)
{
    MEMORY_BASIC_INFORMATION info;
    if (from == 0 || VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<ULONG_PTR>(from)), &info, sizeof info) == 0)
        return;
    const DWORD end = reinterpret_cast<DWORD>(info.BaseAddress) + static_cast<DWORD>(info.RegionSize);
    int shown = 0;
    for (DWORD p = from & ~3u; p + 4 <= end && shown < limit; p += 4) {
        const DWORD word = *reinterpret_cast<const DWORD *>(static_cast<ULONG_PTR>(p));
        if (!isCode(word))
            continue;
        char line[MAX_PATH + 64];
        char where[MAX_PATH + 32];
        describeAddress(word, where, sizeof where);
        std::snprintf(line, sizeof line, "  stack %s\n", where);
        rawWrite(line);
        ++shown;
    }
}

inline void printCurrentStack()
{
    DWORD sp = 0;
    __asm__ volatile("movl %%esp, %0" : "=r"(sp));
    printStack(sp, 40);
}

[[noreturn]] inline void endNow() { TerminateProcess(GetCurrentProcess(), 3); for (;;) Sleep(1000); }

inline LONG WINAPI onUnhandled(EXCEPTION_POINTERS *pointers)
{
    char where[MAX_PATH + 32];
    describeAddress(reinterpret_cast<DWORD>(pointers->ExceptionRecord->ExceptionAddress), where, sizeof where);
    char line[MAX_PATH + 160];
    std::snprintf(line, sizeof line, "CRASH exception 0x%08lx at %s, thread %lu, info %08lx %08lx\n",
                  static_cast<unsigned long>(pointers->ExceptionRecord->ExceptionCode), where,
                  static_cast<unsigned long>(GetCurrentThreadId()),
                  static_cast<unsigned long>(pointers->ExceptionRecord->NumberParameters > 0
                                                 ? pointers->ExceptionRecord->ExceptionInformation[0] : 0),
                  static_cast<unsigned long>(pointers->ExceptionRecord->NumberParameters > 1
                                                 ? pointers->ExceptionRecord->ExceptionInformation[1] : 0));
    rawWrite(line);
    printStack(pointers->ContextRecord->Esp, 40);
    endNow();
}

inline void onTerminate()
{
    char line[128];
    std::snprintf(line, sizeof line, "CRASH std::terminate, thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    rawWrite(line);
    printCurrentStack();
    endNow();
}

inline void onAbort(int)
{
    char line[128];
    std::snprintf(line, sizeof line, "CRASH abort, thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    rawWrite(line);
    printCurrentStack();
    endNow();
}

inline volatile bool &exitExpected()
{
    static volatile bool expected = false;
    return expected;
}

inline void onExit()
{
    if (exitExpected())
        return;
    char line[128];
    std::snprintf(line, sizeof line, "EXIT thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    rawWrite(line);
    printCurrentStack();
}

struct Watch {
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    DWORD seconds = 0;
    volatile LONG beat = 0;
};

inline Watch &watch()
{
    static Watch w;
    return w;
}

inline DWORD WINAPI watchdog(LPVOID)
{
    Watch &w = watch();
    LONG seen = w.beat;
    DWORD still = 0;
    bool told = false;
    for (;;) {
        Sleep(1000);
        const LONG now = w.beat;
        if (now != seen) {
            seen = now;
            still = 0;
            told = false;
            continue;
        }
        if (++still < w.seconds || told)
            continue;
        told = true;
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (SuspendThread(w.thread) == static_cast<DWORD>(-1))
            continue;
        const BOOL got = GetThreadContext(w.thread, &context);
        char where[MAX_PATH + 32] = "?";
        if (got)
            describeAddress(context.Eip, where, sizeof where);
        char line[MAX_PATH + 128];
        std::snprintf(line, sizeof line, "STALL thread %lu has not moved for %lu s, at %s\n",
                      static_cast<unsigned long>(w.threadId), static_cast<unsigned long>(still), where);
        rawWrite(line);
        if (got)
            printStack(context.Esp, 60);
        ResumeThread(w.thread);
    }
}

} // namespace crash

inline void crashReportInstall()
{
    SetUnhandledExceptionFilter(&crash::onUnhandled);
    std::set_terminate(&crash::onTerminate);
    std::signal(SIGABRT, &crash::onAbort);
    std::atexit(&crash::onExit);
}

// The calling thread is watched: crashWatchBeat() at least every `seconds`.
inline void crashWatchMainThread(DWORD seconds)
{
    crash::Watch &w = crash::watch();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &w.thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    w.threadId = GetCurrentThreadId();
    w.seconds = seconds;
    HANDLE dog = CreateThread(nullptr, 64 * 1024, &crash::watchdog, nullptr, 0, nullptr);
    if (dog != nullptr)
        CloseHandle(dog);
}

// The program ends on purpose now: no EXIT report.
inline void crashExitExpected() { crash::exitExpected() = true; }

inline void crashWatchBeat() { InterlockedIncrement(&crash::watch().beat); }

} // namespace qorbench

