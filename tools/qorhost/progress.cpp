/*
 * Turns transfer notifications and byte counters into progress lines on stderr. notify() keeps one
 * set of connections that send and one of connections that receive, and prints a closing line when
 * a transfer succeeds; tick() walks both sets and asks the host for the current counts. Both print
 * through print(), which redraws a single console line or writes a line per update. The
 * constructor gives the host a hook that calls endLine() and the destructor removes it, so the
 * Host must outlive the Progress.
 */
#include "progress.h"

#include <cstdio>

#include "notification_names.h"
#include "qortrans.h"

namespace qorhost {

std::string progressLine(const char *verb, unsigned connection, uint32_t done, uint32_t total)
{
    char line[160];
    if (total == 0) {
        std::snprintf(line, sizeof line, "connection %u: %s %lu bytes", connection, verb, static_cast<unsigned long>(done));
        return line;
    }
    constexpr int kWidth = 20;
    // A counter above the total is cut to the total here, so the bar and the percentage stop at
    // full while the text still shows the real count.
    const uint32_t shown = done < total ? done : total;
    // Multiplies in 64 bits, since a 32-bit product would wrap from about 43 million bytes on.
    // 1500000 of 3000000 gives 50 percent and, in the next line, 10 filled cells of 20.
    const unsigned percent = static_cast<unsigned>(static_cast<unsigned long long>(shown) * 100 / total);
    const int filled = static_cast<int>(static_cast<unsigned long long>(shown) * kWidth / total);
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[kWidth] = '\0';
    std::snprintf(line, sizeof line, "connection %u: %s %lu of %lu bytes [%s] %3u%%", connection, verb,
                  static_cast<unsigned long>(done), static_cast<unsigned long>(total), bar, percent);
    return line;
}

Progress::Progress(Host &host, bool enabled) : host_(host), enabled_(enabled)
{
    DWORD mode;
    // A console gets one line redrawn in place; a pipe or file gets one line per update.
    console_ = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
    host_.setBeforePrint([this] { endLine(); });
}

Progress::~Progress()
{
    endLine();
    host_.setBeforePrint(nullptr);
}

void Progress::endLine()
{
    if (!lineOpen_)
        return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    lineOpen_ = false;
}

void Progress::print(const std::string &line, bool final)
{
    if (!enabled_)
        return;
    if (console_) {
        // Padding to 79 characters covers what a longer earlier line left on the screen.
        std::fprintf(stderr, "\r%-79s%s", line.c_str(), final ? "\n" : "");
        lineOpen_ = !final;
    } else
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void Progress::notify(const Notification &n)
{
    const uint32_t bytes = static_cast<uint32_t>(n.value);
    switch (n.code) {
    case QOR_NOTIFY_SEND_BEGIN:
        sending_.insert(n.connection);
        break;
    case QOR_NOTIFY_SEND_DONE:
        sending_.erase(n.connection);
        // Passing the count as its own total gives a full bar, or the form without a bar when 0
        // bytes were sent.
        print(progressLine("sent", n.connection, bytes, bytes), true);
        break;
    case QOR_NOTIFY_RECEIVE_BEGIN:
        receiving_.insert(n.connection);
        break;
    case QOR_NOTIFY_RECEIVE_DONE:
        receiving_.erase(n.connection);
        print(progressLine("received", n.connection, bytes, bytes), true);
        break;
    case QOR_NOTIFY_SEND_FAILED:
    case QOR_NOTIFY_FILE_READ_FAILED:
        sending_.erase(n.connection);
        break;
    case QOR_NOTIFY_RECEIVE_FAILED:
    case QOR_NOTIFY_FILE_WRITE_FAILED:
        receiving_.erase(n.connection);
        break;
    case QOR_NOTIFY_FILE_OPEN_FAILED: // either side
    case QOR_NOTIFY_CLOSED_BY_PEER:
        sending_.erase(n.connection);
        receiving_.erase(n.connection);
        break;
    default:
        // A code of the instructions configuration ends the reception that carried it.
        if (notificationName(n.code) == nullptr)
            receiving_.erase(n.connection);
        break;
    }
}

void Progress::tick()
{
    if (!enabled_ || (sending_.empty() && receiving_.empty()))
        return;
    const ULONGLONG now = GetTickCount64();
    if (now < nextPrint_)
        return;
    nextPrint_ = now + kIntervalMs;
    for (uint16_t c : sending_)
        print(progressLine("sent", c, host_.sentBytes(c), host_.bytesToSend(c)), false);
    for (uint16_t c : receiving_)
        print(progressLine("received", c, host_.receivedBytes(c), host_.bytesToReceive(c)), false);
}

} // namespace qorhost
