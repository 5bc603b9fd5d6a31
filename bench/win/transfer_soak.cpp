// transfer_soak: one process of the transfer soak (bench/run_soak.sh starts several at once). Each
// process is a host of QORtrans.dll that listens on a port of its own and keeps a number of framed
// connections to the next process's port (the last one's go to the first), and for a given time
// sends files and instructions on them the way busy hosts do:
//
//   - files of 40 bytes to 1 MiB and instructions "SOAK <id>", at random, back to back or after a
//     short pause;
//   - stops of a running send at a random moment (fnStopSendData), after which the item is sent
//     again, and now and then a stop of a running reception on the listening side;
//   - closes right after a 210, closes in the middle of a send (the library refuses them while a
//     transfer runs: the send is then stopped and the close made at its end), idle closes, each
//     followed by a new connect;
//   - the listening side answers every instruction at once with "RPLY <id>" on the same
//     connection (a refused answer is tried again every few ms, for about a second); the sender
//     waits for the answer or sends on at once.
//
// Every attempt has an id of its own (process, slot, serial); a file carries it in its first line,
// and its bytes after that follow from the process, slot and item, so a receiver can check a file
// without a copy. Each process writes one line per event to its log:
//
//   SF id / SI id / SR id      a file / an instruction / a reply got 210 (reported sent)
//   XF id / XI id / XR id      it was reported failed (220, 900, 920, or the send call refused
//                              it; a reply: refused for a second, or its peer closed first)
//   UF id / UI id / UR id      its connection was closed while it was being sent (by this side
//                              on purpose, or by the peer): it may or may not have arrived
//   RF id size / RI id / RR id a file arrived intact / an instruction / a reply was recognised
//   BAD text                   a file arrived that is not what any sender sent (or is damaged)
//   RSTOP id                   this side stopped the reception of that file (early, or late: once
//                              nearly all of it had come, when its sender has mostly reported it
//                              sent and may have begun its next item)
//   ABANDON id                 the connection was closed before the reply to instruction id came
//                              (excused only when the close came before the reply's 210, or so
//                              soon after it that the reply may still have been on its way)
//   UNCLOSED c                 a peer closed connection c (all peers had drained) and the library
//                              did not report it (notification 0) within 30 s
//   PCO c                      an outbound connection was closed by the listening side (notification
//                              0): no process closes a connection it accepted, so the library did
//   REUSE c ...                the library gave number c to a new connection (a connect's result,
//                              or an accept) while this host held it for one whose end it had not
//                              posted (notifications are handled in the order they were posted,
//                              and those posted before a connect returned before its result):
//                              the old one is given up
//   TIMEOUT, STUCK ...         a send had not ended long after the drain began: the process gives
//                              up, and names every send, connect and reply it still waited for
//   HOSTILE kind n             hostile mode: what the hostile peers did (bench/win/hostile_peers.h)
//   END                        the process ended in order (after all processes drained)
// and, to trace a fault, connects (CO, with the connection's own port) and accepts (AC, with the
// peer's port: the two name one TCP connection across the logs), reception starts (RB) and
// failures (RX) and peer closes (PC), each with its connection number and the tick count.
//
// `transfer_soak check` reads every log and judges: every item reported sent arrived intact and
// exactly once; nothing reported failed arrived; an item whose connection was closed under it
// arrived at most once; no listener closed a connection; every process ended.
//
// Hostile mode (--hostile T): each process also runs T threads of hostile peers against the next
// process's listener, the one its legitimate connections go to: peers that reset in the middle of
// a frame, close with FIN in the middle of one, come and go at once (so the listener's numbers
// are handed out again and again), and cut a header short (bench/win/hostile_peers.h). None of
// their frames may be delivered (their bytes are no soak file: a BAD line), every one of their
// closes must be reported (else UNCLOSED), and the legitimate traffic is judged as above.
//
//   transfer_soak run --index K --processes N --ports P0,P1,... --dir D --seconds S
//                     [--connections C] [--seed X] [--sender-stops PCT] [--receiver-stops PCT]
//                     [--late-stops PCT]
//                     [--hostile T] [--give-up S]
//   transfer_soak check --dir D --processes N
//
// The current directory must hold QORtransInstructions.cfg with "SOAK%s 1001 0" and
// "RPLY%s 1002 0". D holds log<K>.txt, inbox<K>\ and out<K>\ of each process and the drained<K>
// markers. Exit code 0, 1 when the check failed or the process did not end in order, 2 on a setup
// failure, 4 on wrong arguments.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_options.h"
#include "crash_report.h"
#include "hostile_peers.h"
#include "trans_host.h"

namespace {

using qorbench::Note;
using qorbench::TransHost;

constexpr uint16_t kInstructionCode = 1001;
constexpr uint16_t kReplyCode = 1002;

// A small generator of our own, so the file bytes follow from their seed alone.
struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x1234567u) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }
    unsigned below(unsigned n) { return n == 0 ? 0 : next() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

int attemptId(int process, int slot, int serial) { return (process << 24) | (slot << 16) | (serial & 0xFFFF); }

// The file of attempt `id` (its process and slot in the high bits) that sends item `item`: a first
// line that names them, then bytes that follow from the slot and the item alone (every value, DLE
// included), so a resend of the item carries the same bytes after its first line.
std::string fileContent(int id, int item, size_t size)
{
    char head[64];
    std::snprintf(head, sizeof head, "SOAKFILE %d %d %u\n", id, item, static_cast<unsigned>(size));
    std::string bytes(head);
    Random random(static_cast<uint64_t>((id >> 16) & 0x7FFF) << 32 | static_cast<unsigned>(item));
    while (bytes.size() < size)
        bytes.push_back(static_cast<char>(random.next() & 0xFF));
    return bytes;
}

size_t fileSize(Random &random)
{
    const unsigned r = random.below(100);
    if (r < 65)
        return 40 + random.below(8 * 1024);
    if (r < 95)
        return 8 * 1024 + random.below(120 * 1024);
    return 128 * 1024 + random.below(896 * 1024);
}

bool readFile(const std::wstring &path, std::string &out)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    out.clear();
    char buffer[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0)
        out.append(buffer, got);
    CloseHandle(file);
    return ok;
}

bool writeFile(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD done = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) != 0 &&
                    done == bytes.size();
    CloseHandle(file);
    return ok;
}

bool fileExists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Leaves an empty file as a marker that the other processes look for (listening, drained, ...).
void touchMarker(const std::wstring &path)
{
    FILE *marker = _wfopen(path.c_str(), L"w");
    if (marker != nullptr)
        std::fclose(marker);
}

// ---- one process of the soak ------------------------------------------------------------------

struct Options {
    int index = -1, processes = 0, connections = 50, seconds = 120;
    unsigned senderStops = 12, receiverStops = 3; // percent of the files / receptions stopped
    unsigned lateStops = 3; // percent of the receptions stopped late (when nearly all has come)
    unsigned seed = 1;
    int hostile = 0; // hostile peer threads against the next process's listener (0: none)
    int giveUp = 120; // seconds after the drain began at which a send that has not ended hangs
    std::vector<unsigned> ports;
    std::wstring dir;
};

class SoakProcess {
public:
    explicit SoakProcess(const Options &o) : o_(o), random_(o.seed * 1000003u + static_cast<unsigned>(o.index)) {}
    int run();

private:
    enum class State { Down, Connecting, Idle, Sending, AwaitingReply };
    struct Slot {
        int number = 0; // this slot's place, for its ids
        int connection = 0;
        State state = State::Down;
        ULONGLONG actAt = 0;     // when a Down or Idle slot acts next
        int serial = 0;          // attempts so far
        int item = 0;            // the item a file attempt sends (kept for a resend)
        size_t itemSize = 0;
        bool resend = false;     // the last attempt failed: send the same item again
        int id = 0;              // the running attempt
        bool isFile = false;
        std::wstring outFile;
        ULONGLONG since = 0;     // when the running send (or the connect) began
        ULONGLONG stopAt = 0;    // a planned fnStopSendData, 0 for none
        ULONGLONG closeAt = 0;   // a planned close in the middle of the send, 0 for none
        bool closeWanted = false; // a close that the library refused; tried again
        ULONGLONG closeRetryAt = 0;
        ULONGLONG replyDeadline = 0;
        std::set<int> pendingReplies; // instructions sent (210) whose reply has not come
    };
    struct Accepted {
        std::deque<int> sending;                  // replies started, in order; each gets one outcome
        std::deque<std::pair<int, int>> toSend;   // (id, refusals) of replies not started yet
        ULONGLONG retryAt = 0;                    // when the first of toSend is tried again
        ULONGLONG stopAt = 0; // a planned fnStopReceiveData
        bool lateStop = false; // stop the running reception once nearly all of its file has come
    };

    void log(const char *format, ...);
    // toListener: the notification came to the listening application's window.
    void handle(const Note &n, ULONGLONG now, bool toListener);
    // Handles the queued notifications of both windows in the order they were posted; false when
    // there were none.
    bool handleQueued(ULONGLONG now);
    // Handles them in that order up to and including the first of `window` that `match` takes.
    template <class Match>
    void handleUntil(ULONGLONG now, bool toListener, Match match);
    // A number that the library gave to a new connection (outbound: the connect call's result, or
    // accepted) while this host still holds it for another whose end it has not been told:
    // logged, and the old holder is given up (its outcome unknown).
    void numberGivenAgain(int connection, const char *to, ULONGLONG now);
    void act(Slot &s, ULONGLONG now, bool draining);
    void sendReplies(int connection, Accepted &a, ULONGLONG now);
    void startSend(Slot &s, ULONGLONG now);
    void sendEnded(Slot &s, bool sent, ULONGLONG now, unsigned code, long value);
    // Closes the slot's connection; false when the library refused (it is tried again).
    bool closeSlot(Slot &s, ULONGLONG now, bool releasedByPeer = false);
    void received(const Note &n, const TransHost &owner, long randomNumber);
    // The id and size that the first line of the listener's running reception on `connection`
    // names; false while that line has not been written.
    bool receptionHead(int connection, int &id, unsigned &size);
    bool sendsRunning() const;
    bool repliesPending() const;
    bool connectionsOpen() const;

    Options o_;
    Random random_;
    // Two applications: the listener's connections and the outbound ones never share a window, so
    // a notification that comes after its connection's number was given anew still finds its own.
    TransHost listener_, sender_;
    qorbench::HostilePeers hostile_;
    FILE *log_ = nullptr;
    std::wstring inbox_, outbox_;
    unsigned targetPort_ = 0;
    std::vector<Slot> slots_;
    std::map<int, int> slotOf_;          // outbound connection -> slot
    std::map<int, Accepted> accepted_;   // connection accepted by the listener -> its state
    std::map<std::pair<bool, int>, long> randomOf_; // (listener?, connection) -> random number of its reception
    unsigned long long events_ = 0;
};

// The port of a connection's data socket, its own (`peer` false) or its peer's, as the record
// holds the socket now; 0 when none can be read. An accept's peer port and a connect's own port
// name the same TCP connection, so the logs of two processes can be matched by it.
unsigned socketPort(TransHost &host, int connection, bool peer)
{
    ConnectionEntry entry;
    if (host.connectionStatus(&entry, static_cast<unsigned>(connection)) == nullptr || entry.sData == 0 ||
        entry.sData == 0xFFFFFFFFu)
        return 0;
    sockaddr_in address = {};
    int length = sizeof address;
    const SOCKET s = static_cast<SOCKET>(entry.sData);
    const int rc = peer ? getpeername(s, reinterpret_cast<sockaddr *>(&address), &length)
                        : getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    return rc == 0 ? ntohs(address.sin_port) : 0;
}

void SoakProcess::log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(log_, format, args);
    va_end(args);
    std::fputc('\n', log_);
}

bool SoakProcess::sendsRunning() const
{
    for (const Slot &s : slots_)
        if (s.state == State::Sending || s.state == State::AwaitingReply)
            return true;
    return false;
}

bool SoakProcess::connectionsOpen() const
{
    for (const Slot &s : slots_)
        if (s.connection != 0)
            return true;
    return false;
}

bool SoakProcess::repliesPending() const
{
    for (const Slot &s : slots_)
        if (!s.pendingReplies.empty())
            return true;
    return false;
}

bool SoakProcess::closeSlot(Slot &s, ULONGLONG now, bool releasedByPeer)
{
    // After a peer close the library has released the number already (it may be reused by now).
    if (s.connection != 0 && !releasedByPeer) {
        const int rc = sender_.close(static_cast<unsigned>(s.connection));
        log("CL c%d rc %d t%llu", s.connection, rc, now);
        if (rc == -2 || rc == -3) {
            // The library closes no connection with a transfer running: a running send is
            // stopped and the close made at its end; a reception (the peer's reply) is let finish.
            if (!s.closeWanted && rc == -2 && s.state == State::Sending)
                sender_.stopSend(static_cast<unsigned>(s.connection));
            s.closeWanted = true;
            s.closeRetryAt = now + 5;
            return false;
        }
    }
    if (s.state == State::Sending)
        log("U%c %d c%d t%llu", s.isFile ? 'F' : 'I', s.id, s.connection, now); // its outcome is unknown
    for (int id : s.pendingReplies)
        log("ABANDON %d c%d t%llu", id, s.connection, now);
    s.pendingReplies.clear();
    if (s.connection != 0)
        slotOf_.erase(s.connection);
    if (s.state == State::Sending && s.isFile)
        s.resend = true; // the item goes again on the next connection
    s.connection = 0;
    s.state = State::Down;
    s.closeWanted = false;
    s.stopAt = s.closeAt = 0;
    s.actAt = now + random_.below(50);
    return true;
}

void SoakProcess::startSend(Slot &s, ULONGLONG now)
{
    s.id = attemptId(o_.index, s.number, ++s.serial);
    s.stopAt = s.closeAt = 0;
    int rc;
    if (s.isFile) {
        if (!s.resend) {
            s.item = s.serial;
            s.itemSize = fileSize(random_);
        }
        const size_t size = s.itemSize;
        s.outFile = outbox_ + L"\\" + std::to_wstring(s.id) + L".bin";
        if (!writeFile(s.outFile, fileContent(s.id, s.item, size))) {
            std::fprintf(stderr, "cannot write %ls\n", s.outFile.c_str());
            std::exit(2);
        }
        rc = sender_.send(static_cast<unsigned>(s.connection), s.outFile.c_str(), 0, L"", 0);
        if (rc == 0 && random_.chance(o_.senderStops))
            s.stopAt = now + random_.below(30);
        else if (rc == 0 && random_.chance(4))
            s.closeAt = now + random_.below(30);
    } else {
        rc = sender_.sendInstruction(static_cast<unsigned>(s.connection), "SOAK " + std::to_string(s.id));
    }
    if (rc != 0) {
        // Refused at once (most often: the peer's reply is being received); try again soon.
        log("X%c %d c%d refused %d t%llu", s.isFile ? 'F' : 'I', s.id, s.connection, rc, now);
        if (s.isFile) {
            DeleteFileW(s.outFile.c_str());
            s.resend = true;
        }
        s.actAt = now + 1 + random_.below(5);
        return;
    }
    s.state = State::Sending;
    s.since = now;
}

void SoakProcess::sendEnded(Slot &s, bool sent, ULONGLONG now, unsigned code, long value)
{
    log("%c%c %d c%d code %u value %ld t%llu", sent ? 'S' : 'X', s.isFile ? 'F' : 'I', s.id, s.connection, code, value, now);
    if (s.isFile)
        DeleteFileW(s.outFile.c_str());
    s.resend = s.isFile && !sent;
    s.stopAt = s.closeAt = 0;
    s.state = State::Idle;
    s.actAt = now + (random_.chance(50) ? 0 : random_.below(20));
    if (sent && !s.isFile) {
        s.pendingReplies.insert(s.id);
        if (random_.chance(50)) {
            s.state = State::AwaitingReply;
            s.replyDeadline = now + 10000;
        }
    }
    if (s.closeWanted || (sent && random_.chance(6)))
        closeSlot(s, now); // a close right after the send's end (or one refused while it ran)
}

bool SoakProcess::receptionHead(int connection, int &id, unsigned &size)
{
    wchar_t path[1100];
    if (qorIncomingFilePathW(reinterpret_cast<WCHAR *>(path), sizeof path / sizeof path[0],
                             reinterpret_cast<const WCHAR *>(inbox_.c_str()), listener_.window(),
                             static_cast<uint16_t>(connection), randomOf_[{true, connection}]) < 0)
        return false;
    // The host hears of receptions later than the library runs them: the one whose begin it has
    // handled may be over, with one or more later ones come and a later one running, which a stop
    // now would hit. So a reception is named (and stopped) only while it is the one the library
    // runs; one that ends between this look and the stop leaves the stop to the next reception,
    // which the check excuses (stoppedInsteadOfTheOneBefore).
    ConnectionEntry entry;
    if (listener_.connectionStatus(&entry, static_cast<unsigned>(connection)) == nullptr ||
        _wcsicmp(reinterpret_cast<const wchar_t *>(entry.szReceiveFile), path) != 0)
        return false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char head[65] = {};
    DWORD got = 0;
    const bool read = ReadFile(file, head, sizeof head - 1, &got, nullptr) != 0;
    CloseHandle(file);
    return read && std::memchr(head, '\n', got) != nullptr &&
           std::sscanf(head, "SOAKFILE %d %*d %u", &id, &size) == 2;
}

void SoakProcess::received(const Note &n, const TransHost &owner, long randomNumber)
{
    wchar_t path[1100];
    if (qorIncomingFilePathW(reinterpret_cast<WCHAR *>(path), sizeof path / sizeof path[0],
                             reinterpret_cast<const WCHAR *>(inbox_.c_str()), owner.window(), n.connection,
                             randomNumber) < 0) {
        log("BAD no-name");
        return;
    }
    std::string got;
    if (!readFile(path, got)) {
        log("BAD unreadable %ls", path);
        return;
    }
    DeleteFileW(path);
    int id = 0, item = 0;
    unsigned size = 0;
    if (std::sscanf(got.c_str(), "SOAKFILE %d %d %u", &id, &item, &size) != 3) {
        log("BAD unknown-file %u bytes: %.40s", static_cast<unsigned>(got.size()), got.c_str());
        return;
    }
    if (got.size() != size || got != fileContent(id, item, size)) {
        log("BAD damaged %d %u of %u bytes", id, static_cast<unsigned>(got.size()), size);
        return;
    }
    log("RF %d %u c%u t%llu", id, size, n.connection, GetTickCount64());
}

void SoakProcess::handle(const Note &n, ULONGLONG now, bool toListener)
{
    ++events_;
    const auto outbound = slotOf_.find(n.connection);
    Slot *s = !toListener && outbound != slotOf_.end() ? &slots_[static_cast<size_t>(outbound->second)] : nullptr;
    TransHost &host = toListener ? listener_ : sender_;
    switch (n.code) {
    case QOR_NOTIFY_RECEIVE_BEGIN:
        randomOf_[{toListener, n.connection}] = static_cast<long>(n.value);
        log("RB c%u t%llu", n.connection, now);
        if (toListener && random_.chance(o_.receiverStops))
            accepted_[n.connection].stopAt = now + random_.below(20);
        // A late stop comes once nearly all of the file has come, when its sender has most likely
        // reported it sent and goes on with its next item: the stop races the next frame.
        if (toListener && random_.chance(o_.lateStops))
            accepted_[n.connection].lateStop = true;
        return;
    case QOR_NOTIFY_RECEIVE_DONE:
        if (toListener)
            accepted_[n.connection].lateStop = false;
        received(n, host, randomOf_[{toListener, n.connection}]);
        return;
    case QOR_NOTIFY_RECEIVE_FAILED:
        if (toListener)
            accepted_[n.connection].lateStop = false;
        log("RX c%u value %ld t%llu", n.connection, static_cast<long>(n.value), now);
        return;
    case kInstructionCode: {
        log("RI %ld c%u t%llu", static_cast<long>(n.value), n.connection, now);
        // The reply goes at once, on the connection it came on.
        Accepted &a = accepted_[n.connection];
        const int id = static_cast<int>(n.value);
        a.toSend.emplace_back(id, 0);
        sendReplies(n.connection, a, now);
        return;
    }
    case kReplyCode: {
        const int id = static_cast<int>(n.value);
        log("RR %d c%u t%llu", id, n.connection, now);
        const int slot = (id >> 16) & 0xFF;
        if (((id >> 24) & 0x7F) == o_.index && slot < static_cast<int>(slots_.size())) {
            Slot &owner = slots_[static_cast<size_t>(slot)];
            owner.pendingReplies.erase(id);
            if (owner.state == State::AwaitingReply && owner.id == id) {
                owner.state = State::Idle;
                owner.actAt = now;
            }
        }
        return;
    }
    default:
        break;
    }
    if (!toListener) {
        if (s == nullptr)
            return; // the end of a connection this side has closed
        switch (n.code) {
        case QOR_NOTIFY_CONNECTED:
            if (s->state == State::Connecting) {
                s->state = State::Idle;
                s->actAt = now;
            }
            break;
        case QOR_NOTIFY_CONNECT_FAILED:
            slotOf_.erase(s->connection);
            s->connection = 0;
            s->state = State::Down;
            s->actAt = now + 100;
            break;
        case QOR_NOTIFY_SEND_DONE:
            if (s->state == State::Sending)
                sendEnded(*s, true, now, n.code, static_cast<long>(n.value));
            break;
        case QOR_NOTIFY_SEND_FAILED:
        case QOR_NOTIFY_FILE_OPEN_FAILED:
        case QOR_NOTIFY_FILE_READ_FAILED:
            if (s->state == State::Sending)
                sendEnded(*s, false, now, n.code, static_cast<long>(n.value));
            break;
        case QOR_NOTIFY_CLOSED_BY_PEER:
            // No listener of the soak closes a connection it accepted before every process has
            // drained: a close of the peer is the library's (the check reports it).
            log("PCO c%d t%llu", s->connection, now);
            // The peer's close ends the connection, not the send: whether the item got through is
            // not known here (it may arrive once).
            if (s->state == State::Sending)
                log("U%c %d c%d peer-closed t%llu", s->isFile ? 'F' : 'I', s->id, s->connection, now);
            s->state = State::Idle; // the send (if any) is over; the closed connection goes
            closeSlot(*s, now, true);
            break;
        default:
            break;
        }
        return;
    }
    // A connection of the listener.
    if (n.code == QOR_NOTIFY_ACCEPTED) {
        numberGivenAgain(n.connection, "an accepted connection", now);
        accepted_[n.connection] = Accepted{};
        log("AC c%u peer %u t%llu", n.connection, socketPort(listener_, n.connection, true), now);
        return;
    }
    auto a = accepted_.find(n.connection);
    switch (n.code) {
    case QOR_NOTIFY_SEND_DONE:
    case QOR_NOTIFY_SEND_FAILED:
    case QOR_NOTIFY_FILE_OPEN_FAILED:
    case QOR_NOTIFY_FILE_READ_FAILED:
    case QOR_NOTIFY_CLOSED_BY_PEER:
        if (a == accepted_.end())
            break;
        if (n.code == QOR_NOTIFY_CLOSED_BY_PEER) {
            // Replies under way may or may not have got through; those not started never will.
            for (int id : a->second.sending)
                log("UR %d c%u t%llu", id, n.connection, now);
            for (const auto &r : a->second.toSend)
                log("XR %d c%u peer-closed t%llu", r.first, n.connection, now);
            log("PC c%u t%llu", n.connection, now);
            accepted_.erase(a);
        } else if (!a->second.sending.empty()) {
            log("%cR %d c%u code %u t%llu", n.code == QOR_NOTIFY_SEND_DONE ? 'S' : 'X', a->second.sending.front(),
                n.connection, n.code, now);
            a->second.sending.pop_front();
        }
        break;
    default:
        break;
    }
}

bool SoakProcess::handleQueued(ULONGLONG now)
{
    bool any = false;
    for (;;) {
        uint64_t fromListener = 0, fromSender = 0;
        const bool l = listener_.peek(fromListener), r = sender_.peek(fromSender);
        if (!l && !r)
            return any;
        Note n;
        const bool toListener = l && (!r || fromListener < fromSender);
        (toListener ? listener_ : sender_).next(n);
        handle(n, now, toListener);
        any = true;
    }
}

template <class Match>
void SoakProcess::handleUntil(ULONGLONG now, bool window, Match match)
{
    for (;;) {
        uint64_t fromListener = 0, fromSender = 0;
        const bool l = listener_.peek(fromListener), r = sender_.peek(fromSender);
        if (!l && !r)
            return;
        Note n;
        const bool toListener = l && (!r || fromListener < fromSender);
        (toListener ? listener_ : sender_).next(n);
        handle(n, now, toListener);
        if (toListener == window && match(n))
            return;
    }
}

void SoakProcess::numberGivenAgain(int connection, const char *to, ULONGLONG now)
{
    // The library may have posted the old one's end before it gave the number to the connect,
    // after this host's last look (the handling of a long queue before the connect can take
    // seconds on a loaded machine): then that end is handled first, and the number was free to
    // give. On the listening side the old one's whole life, its accept too, may be queued so:
    // while this host handled the queue, more connections came and went than there are free
    // numbers, and the number came round again (the checked build, QOR_SOAK_CHECKED=1, tells such
    // a round from a number handed out twice). An end queued there is always an old one's, since
    // the new connection is outbound; an accept queued without its end is still reported.
    if (std::strncmp(to, "the connect", 11) == 0) {
        listener_.pump(0);
        const auto endOf = [connection](const Note &n) {
            return n.connection == connection &&
                   (n.code == QOR_NOTIFY_CLOSED_BY_PEER || n.code == QOR_NOTIFY_CONNECT_FAILED);
        };
        if (slotOf_.count(connection) != 0 && sender_.queued(endOf))
            handleUntil(now, false, endOf);
        if (listener_.queued(endOf))
            handleUntil(now, true, endOf);
    }
    const auto outbound = slotOf_.find(connection);
    if (outbound != slotOf_.end()) {
        Slot &old = slots_[static_cast<size_t>(outbound->second)];
        log("REUSE c%d given to %s while slot %d holds it (no end reported) t%llu", connection, to, old.number, now);
        if (old.state == State::Sending)
            log("U%c %d c%d number-reused t%llu", old.isFile ? 'F' : 'I', old.id, connection, now);
        old.state = State::Idle; // (no send of it is waited for any more)
        closeSlot(old, now, true);
    }
    const auto accepted = accepted_.find(connection);
    if (accepted != accepted_.end()) {
        log("REUSE c%d given to %s while the listener holds it (no end reported) t%llu", connection, to, now);
        for (int id : accepted->second.sending)
            log("UR %d c%d number-reused t%llu", id, connection, now);
        for (const auto &r : accepted->second.toSend)
            log("XR %d c%d number-reused t%llu", r.first, connection, now);
        accepted_.erase(accepted);
    }
}

void SoakProcess::sendReplies(int connection, Accepted &a, ULONGLONG now)
{
    while (!a.toSend.empty() && now >= a.retryAt) {
        auto &reply = a.toSend.front();
        if (listener_.sendInstruction(static_cast<unsigned>(connection), "RPLY " + std::to_string(reply.first)) == 0) {
            a.sending.push_back(reply.first);
            a.toSend.pop_front();
            continue;
        }
        // Refused while the connection is busy (a reception, or the last reply still going): a
        // host tries again a moment later, and gives up after about a second.
        a.retryAt = now + 3;
        if (++reply.second >= 300) {
            log("XR %d c%d refused t%llu", reply.first, connection, now);
            a.toSend.pop_front();
        }
        return;
    }
}

void SoakProcess::act(Slot &s, ULONGLONG now, bool draining)
{
    if (s.closeWanted && s.state != State::Sending) {
        if (now >= s.closeRetryAt)
            closeSlot(s, now);
        return;
    }
    switch (s.state) {
    case State::Down: {
        if (draining || now < s.actAt)
            return;
        // Every end the library has posted so far is handled first; what it posts while this
        // host works through the queue is looked at once the connect has returned
        // (numberGivenAgain).
        listener_.pump(0);
        handleQueued(now);
        const int connection = sender_.connectFramed(targetPort_, inbox_);
        if (connection <= 0) {
            s.actAt = now + 100;
            return;
        }
        numberGivenAgain(connection, ("the connect of slot " + std::to_string(s.number)).c_str(), now);
        s.connection = connection;
        s.since = now;
        slotOf_[s.connection] = s.number;
        log("CO c%d slot %d local %u t%llu", s.connection, s.number, socketPort(sender_, s.connection, false), now);
        s.state = State::Connecting;
        return;
    }
    case State::Idle:
        if (draining || now < s.actAt)
            return;
        if (random_.chance(3)) {
            closeSlot(s, now); // an idle close
            return;
        }
        s.isFile = s.resend || random_.chance(55);
        startSend(s, now);
        return;
    case State::Sending:
        if (s.stopAt != 0 && now >= s.stopAt) {
            s.stopAt = 0;
            sender_.stopSend(static_cast<unsigned>(s.connection));
        }
        if (s.closeAt != 0 && now >= s.closeAt) {
            s.closeAt = 0;
            closeSlot(s, now);
        }
        return;
    case State::AwaitingReply:
        if (now >= s.replyDeadline) {
            s.state = State::Idle; // the check tells whether the reply came later or never
            s.actAt = now;
        }
        return;
    default:
        return;
    }
}

int SoakProcess::run()
{
    const std::wstring k = std::to_wstring(o_.index);
    inbox_ = o_.dir + L"\\inbox" + k;
    outbox_ = o_.dir + L"\\out" + k;
    CreateDirectoryW(inbox_.c_str(), nullptr);
    CreateDirectoryW(outbox_.c_str(), nullptr);
    log_ = _wfopen((o_.dir + L"\\log" + k + L".txt").c_str(), L"w");
    if (log_ == nullptr) {
        std::fprintf(stderr, "cannot create the log\n");
        return 2;
    }
    if (!listener_.start(5000, 2000) || !sender_.start(5000, 2000))
        return 2;
    const unsigned ownPort = o_.ports[static_cast<size_t>(o_.index)];
    targetPort_ = o_.ports[static_cast<size_t>((o_.index + 1) % o_.processes)];
    const int rc = listener_.listen(listener_.window(), ownPort, inbox_.c_str());
    if (rc != 0) {
        // -4: the port was taken between its choice and the bind (by another program's listener).
        // The marker ends the others' wait for this listener; the script runs again on other ports.
        std::fprintf(stderr, "%s on port %u (fnServerStartListenW gave %d)\n",
                     rc == -4 ? "cannot listen" : "cannot start the listener", ownPort, rc);
        touchMarker(o_.dir + L"\\no-listener" + k);
        return 2;
    }
    std::printf("process %d listening on port %u\n", o_.index, ownPort);
    std::fflush(stdout);
    // The peers start at about the same time: the first connects wait until every listener runs.
    for (int p = 0; p < o_.processes; ++p)
        while (!fileExists(o_.dir + L"\\listening" + std::to_wstring(p))) {
            if (fileExists(o_.dir + L"\\no-listener" + std::to_wstring(p))) {
                std::fprintf(stderr, "process %d could not listen: the run does not start\n", p);
                return 2;
            }
            if (p == o_.index) {
                touchMarker(o_.dir + L"\\listening" + k);
            } else {
                qorbench::crashWatchBeat(); // a wait, not a stop
                listener_.pump(20);
            }
        }

    if (o_.hostile > 0 && !hostile_.start(targetPort_, o_.hostile, o_.seed, o_.index)) {
        std::fprintf(stderr, "cannot start the hostile peers\n");
        return 2;
    }
    slots_.resize(static_cast<size_t>(o_.connections));
    for (int i = 0; i < o_.connections; ++i)
        slots_[static_cast<size_t>(i)].number = i;
    const ULONGLONG begin = GetTickCount64();
    const ULONGLONG drainAt = begin + static_cast<ULONGLONG>(o_.seconds) * 1000;
    const ULONGLONG giveUpAt = drainAt + static_cast<ULONGLONG>(o_.giveUp) * 1000; // a send not ended by then hangs
    enum class Phase { Running, Draining, Closing, Serving } phase = Phase::Running;
    ULONGLONG phaseAt = drainAt, lastEvent = begin, allDrainedAt = 0;
    bool ordered = false;
    for (;;) {
        qorbench::crashWatchBeat();
        listener_.pump(2); // the thread's messages, for both windows
        ULONGLONG now = GetTickCount64();
        if (handleQueued(now))
            lastEvent = now;
        for (auto &a : accepted_)
            sendReplies(a.first, a.second, now);
        for (auto &a : accepted_) {
            const bool early = a.second.stopAt != 0 && now >= a.second.stopAt;
            if (!early && !a.second.lateStop)
                continue;
            // Only a reception whose first line can be read is stopped: the log names it. (The
            // library writes a reception's file in pieces of 512 KiB, so only large ones show it
            // before their end.)
            int id = 0;
            unsigned size = 0;
            if (!receptionHead(a.first, id, size)) {
                a.second.stopAt = 0; // an early stop that finds nothing to name is dropped
                continue;
            }
            // A late stop waits until all but the last 64 KiB (or eighth) of the file have come.
            const size_t rest = std::min<size_t>(64 * 1024, size / 8);
            const bool late = a.second.lateStop && listener_.receivedBytes(static_cast<unsigned>(a.first)) + rest >= size;
            if (!early && !late)
                continue;
            a.second.stopAt = 0;
            a.second.lateStop = false;
            log("RSTOP %d c%d%s t%llu", id, a.first, late ? " late" : "", now);
            listener_.stopReceive(static_cast<unsigned>(a.first));
        }
        for (Slot &s : slots_)
            act(s, now, phase != Phase::Running);
        if (now >= giveUpAt) {
            log("TIMEOUT phase %d", static_cast<int>(phase));
            // What it waited for: the sends and connects without an end, the replies not come.
            static const char *const states[] = {"down", "connecting", "idle", "sending", "awaiting-reply"};
            for (const Slot &s : slots_)
                if (s.state == State::Sending || s.state == State::Connecting || s.state == State::AwaitingReply)
                    log("STUCK slot %d c%d %s %s %d since t%llu", s.number, s.connection,
                        states[static_cast<int>(s.state)], s.isFile ? "file" : "instruction", s.id, s.since);
            break;
        }
        if (phase == Phase::Running && now >= drainAt) {
            phase = Phase::Draining;
            phaseAt = now;
            hostile_.requestStop(); // their last connections end while the legitimate ones drain
        }
        if (phase == Phase::Draining && !sendsRunning() && (!repliesPending() || now >= phaseAt + 10000)) {
            for (Slot &s : slots_)
                if (s.connection != 0)
                    closeSlot(s, now);
            phase = Phase::Closing;
        }
        // (the hostile peers' last connections are over too, so a listener that sees every
        // drained marker has had every connection it will get)
        if (phase == Phase::Closing && !connectionsOpen() && hostile_.ended()) {
            touchMarker(o_.dir + L"\\drained" + k);
            phase = Phase::Serving;
            phaseAt = now;
        }
        if (phase == Phase::Serving) {
            bool allDrained = true;
            for (int p = 0; p < o_.processes; ++p)
                allDrained = allDrained && fileExists(o_.dir + L"\\drained" + std::to_wstring(p));
            if (allDrained && allDrainedAt == 0)
                allDrainedAt = now;
            // Every peer has closed its connections, and nothing came for a while.
            if (allDrained && accepted_.empty() && now >= lastEvent + 2000) {
                ordered = true;
                break;
            }
            // A peer close that the library has not reported by then will not come.
            if (allDrainedAt != 0 && now >= allDrainedAt + 30000) {
                for (const auto &a : accepted_)
                    log("UNCLOSED c%d", a.first);
                break;
            }
        }
    }
    hostile_.stop();
    if (o_.hostile > 0)
        for (int kind = 0; kind < qorbench::HostilePeers::KindCount; ++kind)
            log("HOSTILE %s %ld", qorbench::HostilePeers::name(kind), hostile_.count(kind));
    listener_.serverShutdown(listener_.window(), ownPort);
    log(ordered ? "END" : "NOT-ENDED");
    std::fclose(log_);
    std::printf("process %d: %llu notifications in %.1f s, %s\n", o_.index, events_,
                static_cast<double>(GetTickCount64() - begin) / 1000.0, ordered ? "ended in order" : "did not end");
    return ordered ? 0 : 1;
}

// ---- the check --------------------------------------------------------------------------------

struct Record {
    int sent = 0, failed = 0, unknown = 0, arrived = 0, receiverStops = 0, abandoned = 0;
    unsigned long long sentTick = 0;    // when it got 210
    unsigned long long abandonTick = 0; // replies: when the instruction's connection was first closed
};

// A reply that got 210 at most this long before its instruction's connection was closed may have
// been on its way still, unread, when the close dropped it. One that got 210 earlier, or whose
// connection was never closed under it, must have arrived.
constexpr unsigned long long kReplyInFlightMs = 2000;

// Where a log line stands: its process, its index in that log, its connection number.
struct Place {
    int process = -1, line = 0, connection = 0;
};

// The connection number of a log line (its "c<N>" word), 0 for none.
int connectionOf(const std::string &line)
{
    size_t at = 0;
    while ((at = line.find(" c", at)) != std::string::npos) {
        at += 2;
        size_t end = at;
        while (end < line.size() && line[end] >= '0' && line[end] <= '9')
            ++end;
        if (end > at && (end == line.size() || line[end] == ' ' || line[end] == '\n' || line[end] == '\r'))
            return std::atoi(line.c_str() + at);
    }
    return 0;
}

// The tick of a log line (its last "t<N>" word), 0 for none.
unsigned long long tickOf(const std::string &line)
{
    const size_t at = line.rfind(" t");
    if (at == std::string::npos)
        return 0;
    size_t end = at + 2;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    if (end == at + 2 || (end < line.size() && line[end] != '\n' && line[end] != '\r'))
        return 0;
    return std::strtoull(line.c_str() + at + 2, nullptr, 10);
}

// Whether a sender's log line is an attempt that put bytes on the wire (reported sent, failed
// after it began, or cut by a close), not one the send call refused.
bool wireAttempt(const std::string &line)
{
    if (line.size() < 3 || line[2] != ' ' || (line[0] != 'S' && line[0] != 'X' && line[0] != 'U') ||
        (line[1] != 'F' && line[1] != 'I'))
        return false;
    return line.find(" refused ") == std::string::npos;
}

// The item before `id` from the same slot (the same process and slot bits) that arrived, or
// arrivedAt.end() when there is none.
std::map<int, Place>::const_iterator arrivedBefore(int id, const std::map<int, Place> &arrivedAt)
{
    auto before = arrivedAt.lower_bound(id);
    if (before == arrivedAt.begin() || (std::prev(before)->first >> 16) != (id >> 16))
        return arrivedAt.end();
    return std::prev(before);
}

// Why an item reported sent did not arrive, as far as the logs tell: the item before it from the
// same slot that did arrive shows the connection it came on at the receiver; a stop of a reception
// there after it (before that connection closed), or a failed reception on the sender's side of
// the connection between the two sends, is where the stream went out of step.
std::string lossCause(int id, const std::map<int, Place> &sentAt, const std::map<int, Place> &arrivedAt,
                      const std::vector<std::vector<std::string>> &lines)
{
    const auto sent = sentAt.find(id);
    const auto before = arrivedBefore(id, arrivedAt);
    if (before == arrivedAt.end() || sent == sentAt.end())
        return "other";
    const Place &got = before->second;
    const std::vector<std::string> &receiver = lines[static_cast<size_t>(got.process)];
    for (size_t i = static_cast<size_t>(got.line); i < receiver.size(); ++i) {
        if (connectionOf(receiver[i]) != got.connection)
            continue;
        if (receiver[i].compare(0, 3, "PC ") == 0)
            break;
        // (the item before may itself be the one whose reception was stopped)
        if (receiver[i].compare(0, 6, "RSTOP ") == 0)
            return "after the receiving host stopped a reception on its connection";
    }
    const auto previousSend = sentAt.find(before->first);
    const std::vector<std::string> &sender = lines[static_cast<size_t>(sent->second.process)];
    if (previousSend != sentAt.end() && previousSend->second.connection == sent->second.connection)
        for (int i = previousSend->second.line + 1; i < sent->second.line; ++i)
            if (sender[static_cast<size_t>(i)].compare(0, 3, "RX ") == 0 &&
                connectionOf(sender[static_cast<size_t>(i)]) == sent->second.connection)
                return "after a reception on the sender's side of its connection failed (320)";
    return "other";
}

// A host stops "the reception of connection c", not one reception: a stop meant for the item
// before this one that came once that reception had ended (the item before arrived after its
// RSTOP) stopped the next reception on the connection, this one, whose sender had already
// reported it sent. True when the logs show that: the item before arrived after a stop of it, and
// the next reception on its connection there failed (RX) before anything else arrived on it.
bool stoppedInsteadOfTheOneBefore(int id, const std::map<int, Place> &sentAt, const std::map<int, Place> &arrivedAt,
                                  const std::vector<std::vector<std::string>> &lines)
{
    const auto before = arrivedBefore(id, arrivedAt);
    if (before == arrivedAt.end())
        return false;
    // The failed reception must be this item's: on the sender's side, this item is the next
    // attempt after the one before on the same connection that put bytes on the wire, so it is
    // the next frame the receiver read there.
    const auto sent = sentAt.find(id), sentBefore = sentAt.find(before->first);
    if (sent == sentAt.end() || sentBefore == sentAt.end() || sent->second.process != sentBefore->second.process ||
        sent->second.connection != sentBefore->second.connection || sent->second.line <= sentBefore->second.line)
        return false;
    const std::vector<std::string> &sender = lines[static_cast<size_t>(sent->second.process)];
    for (int i = sentBefore->second.line + 1; i < sent->second.line; ++i) {
        const std::string &line = sender[static_cast<size_t>(i)];
        if (connectionOf(line) != sent->second.connection)
            continue;
        if (wireAttempt(line) || line.compare(0, 3, "CO ") == 0)
            return false; // another frame went between them, or the number was a new connection's
    }
    const Place &got = before->second;
    const std::vector<std::string> &receiver = lines[static_cast<size_t>(got.process)];
    const std::string stop = "RSTOP " + std::to_string(before->first) + " ";
    bool stopped = false;
    for (int i = got.line - 1; i >= 0 && !stopped; --i) {
        const std::string &line = receiver[static_cast<size_t>(i)];
        if (connectionOf(line) != got.connection)
            continue;
        if (line.compare(0, stop.size(), stop) == 0)
            stopped = true;
        else if (line.compare(0, 3, "AC ") == 0) // (a CO is a connection of the other application)
            break;
    }
    if (!stopped)
        return false;
    for (size_t i = static_cast<size_t>(got.line) + 1; i < receiver.size(); ++i) {
        const std::string &line = receiver[i];
        if (connectionOf(line) != got.connection)
            continue;
        if (line.compare(0, 3, "RX ") == 0)
            return true;
        if (line.compare(0, 3, "RF ") == 0 || line.compare(0, 3, "RI ") == 0 || line.compare(0, 3, "PC ") == 0)
            return false;
    }
    return false;
}

int check(const std::wstring &dir, int processes)
{
    std::map<int, Record> files, instructions, replies;
    std::map<std::string, unsigned long long> counts;
    std::vector<std::string> faults;
    std::vector<std::vector<std::string>> lines(static_cast<size_t>(processes));
    std::map<int, Place> sentAt, arrivedAt; // files and instructions: where they were sent, arrived
    std::map<std::string, unsigned long long> lossCauses;
    std::map<std::string, long> hostile; // what the hostile peers did, by kind (hostile mode)
    unsigned long long fileBytes = 0;
    int ended = 0;
    for (int p = 0; p < processes; ++p) {
        FILE *f = _wfopen((dir + L"\\log" + std::to_wstring(p) + L".txt").c_str(), L"r");
        if (f == nullptr) {
            faults.push_back("process " + std::to_string(p) + " wrote no log");
            continue;
        }
        char line[512];
        bool end = false;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            char tag[16] = {};
            int id = 0;
            unsigned size = 0;
            const int fields = std::sscanf(line, "%15s %d %u", tag, &id, &size);
            const std::string t = tag;
            const Place place{p, static_cast<int>(lines[static_cast<size_t>(p)].size()), connectionOf(line)};
            lines[static_cast<size_t>(p)].push_back(line);
            if (fields >= 2 && (t == "SF" || t == "SI"))
                sentAt[id] = place;
            else if (fields >= 2 && (t == "RF" || t == "RI" || t == "RSTOP"))
                arrivedAt[id] = place;
            ++counts[t];
            end = t == "END";
            if (t == "HOSTILE") {
                char kind[32] = {};
                long n = 0;
                if (std::sscanf(line, "%*s %31s %ld", kind, &n) == 2)
                    hostile[kind] += n;
                continue;
            }
            if (t == "BAD" || t == "TIMEOUT" || t == "NOT-ENDED" || t == "UNCLOSED" || t == "PCO" ||
                t == "REUSE" || t == "STUCK") {
                line[std::strcspn(line, "\r\n")] = 0;
                faults.push_back("process " + std::to_string(p) + ": " + line +
                                 (t == "PCO" ? " (its connection closed by the listener, which never closes one)" : ""));
                continue;
            }
            if (fields < 2)
                continue;
            std::map<int, Record> &table = t[1] == 'F' || t == "RSTOP" ? files : t[1] == 'I' ? instructions : replies;
            Record &r = table[id];
            if (t[0] == 'S') {
                ++r.sent;
                r.sentTick = tickOf(line);
            } else if (t[0] == 'X')
                ++r.failed;
            else if (t[0] == 'U')
                ++r.unknown;
            else if (t == "RSTOP")
                ++r.receiverStops;
            else if (t == "ABANDON") {
                if (r.abandoned++ == 0)
                    r.abandonTick = tickOf(line);
            }
            else if (t[0] == 'R') {
                ++r.arrived;
                if (t == "RF")
                    fileBytes += size;
            }
        }
        std::fclose(f);
        if (end)
            ++ended;
        else
            faults.push_back("process " + std::to_string(p) + " did not end in order");
    }
    struct Verdicts {
        unsigned long long sentArrived = 0, lost = 0, duplicated = 0, failedArrived = 0, failedNotArrived = 0,
                           unknownArrived = 0, unknownNotArrived = 0, stoppedByReceiver = 0, abandoned = 0,
                           noSender = 0;
        bool traced = false; // files and instructions: the cause of a loss is looked for
    };
    auto judge = [&](const char *kind, std::map<int, Record> &table, Verdicts &v) {
        for (auto &entry : table) {
            const Record &r = entry.second;
            const std::string what = std::string(kind) + " " + std::to_string(entry.first);
            if (r.sent + r.failed + r.unknown > 1) {
                faults.push_back(what + " has more than one outcome");
                continue;
            }
            if (r.sent == 1) {
                if (r.arrived == 1)
                    ++v.sentArrived;
                else if (r.arrived > 1)
                    ++v.duplicated, faults.push_back(what + " reported sent arrived " + std::to_string(r.arrived) +
                                                     " times");
                else if (r.receiverStops > 0)
                    ++v.stoppedByReceiver; // the receiving host stopped it after the sender's 210
                else if (v.traced && stoppedInsteadOfTheOneBefore(entry.first, sentAt, arrivedAt, lines))
                    ++v.stoppedByReceiver; // the same, by a stop meant for the reception before
                else if (r.abandoned > 0 && r.abandonTick != 0 && r.abandonTick < r.sentTick + kReplyInFlightMs)
                    ++v.abandoned; // a reply to a connection that its owner closed before it could arrive
                else {
                    ++v.lost;
                    const std::string cause = v.traced ? lossCause(entry.first, sentAt, arrivedAt, lines) : "";
                    ++lossCauses[cause];
                    std::string why = cause;
                    if (r.abandoned > 0)
                        why = "its instruction's connection closed " +
                              std::to_string(static_cast<long long>(r.abandonTick - r.sentTick)) + " ms after its 210";
                    faults.push_back(what + " reported sent did not arrive" + (why.empty() ? "" : ": " + why));
                }
            } else if (r.failed == 1) {
                if (r.arrived > 0)
                    ++v.failedArrived, faults.push_back(what + " reported failed arrived");
                else
                    ++v.failedNotArrived;
            } else if (r.unknown == 1) {
                if (r.arrived > 1)
                    faults.push_back(what + " arrived " + std::to_string(r.arrived) + " times");
                else if (r.arrived == 1)
                    ++v.unknownArrived;
                else
                    ++v.unknownNotArrived;
            } else if (r.arrived > 0) {
                ++v.noSender;
                faults.push_back(what + " arrived but its sender logged no outcome");
            }
        }
    };
    Verdicts vf, vi, vr;
    vf.traced = vi.traced = true;
    judge("file", files, vf);
    judge("instruction", instructions, vi);
    judge("reply", replies, vr);
    auto row = [](const char *kind, const Verdicts &v) {
        std::printf("%-12s %9llu %6llu %6llu %9llu %9llu %10llu %10llu %9llu\n", kind, v.sentArrived, v.lost,
                    v.duplicated, v.failedNotArrived, v.failedArrived, v.unknownArrived + v.unknownNotArrived,
                    v.unknownArrived, v.stoppedByReceiver + v.abandoned);
    };
    std::printf("%-12s %9s %6s %6s %9s %9s %10s %10s %9s\n", "item", "sent+got", "lost", "dupl", "failed", "fail+got",
                "closed-in", "closed+got", "excused");
    row("files", vf);
    row("instructions", vi);
    row("replies", vr);
    std::printf("file payload received intact: %.1f MB; processes ended in order: %d of %d\n", fileBytes / 1e6, ended,
                processes);
    std::printf("sent = 210; failed = 220/900/920 or a refused send call; closed-in = its connection was closed "
                "(by either side) during the send: may arrive once;\nexcused = stopped by the receiving host after "
                "the 210 (files; or the next file or instruction on the connection, stopped by a stop meant for "
                "the reception\nbefore it that came once that one had ended, the failed reception shown to be its own), "
                "or a reply whose instruction's connection was closed before\nits 210 or within 2 s after it "
                "(replies)\n");
    if (!hostile.empty()) {
        std::printf("hostile peers (beside the legitimate connections):");
        for (const auto &h : hostile)
            std::printf(" %s %ld", h.first.c_str(), h.second);
        std::printf("\n");
    }
    for (const auto &c : lossCauses)
        std::printf("lost %s: %llu\n", c.first.empty() ? "(replies)" : c.first.c_str(), c.second);
    std::printf("events:");
    for (const auto &c : counts)
        std::printf(" %s %llu", c.first.c_str(), c.second);
    std::printf("\n");
    // A few of each kind (the text without its id), so a rare kind is not hidden by a common one.
    std::map<std::string, unsigned> shown;
    for (const std::string &fault : faults) {
        std::string kind;
        for (char ch : fault)
            if (ch < '0' || ch > '9')
                kind.push_back(ch);
        if (shown[kind]++ < 8)
            std::printf("FAULT %s\n", fault.c_str());
    }
    if (!faults.empty())
        std::printf("%u faults in all\n", static_cast<unsigned>(faults.size()));
    std::printf("%s\n", faults.empty() ? "soak passed: nothing lost, duplicated, damaged or wrongly reported"
                                       : "soak FAILED");
    return faults.empty() ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: transfer_soak run --index K --processes N --ports P0,P1,... --dir D --seconds S "
                         "[--connections C] [--seed X]\n       transfer_soak check --dir D --processes N\n");
    return 4;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return usage();
    Options o;
    qorbench::BenchOptions options;
    options.number(L"--index", o.index).number(L"--processes", o.processes).number(L"--connections", o.connections);
    options.number(L"--seconds", o.seconds).number(L"--seed", o.seed).number(L"--hostile", o.hostile);
    options.number(L"--give-up", o.giveUp).text(L"--dir", o.dir);
    options.number(L"--sender-stops", o.senderStops).number(L"--receiver-stops", o.receiverStops);
    options.number(L"--late-stops", o.lateStops);
    // The listening ports of all processes, by index: "P0,P1,...".
    options.value(L"--ports", [&o](const wchar_t *list) {
        for (const wchar_t *p = list; *p != 0;) {
            o.ports.push_back(static_cast<unsigned>(std::wcstoul(p, nullptr, 10)));
            p = std::wcschr(p, L',');
            if (p == nullptr)
                break;
            ++p;
        }
    });
    if (!options.read(argc, argv, 2))
        return usage();
    if (o.dir.empty() || o.processes < 1 || o.processes > 100)
        return usage();
    if (std::wcscmp(argv[1], L"check") == 0)
        return check(o.dir, o.processes);
    if (std::wcscmp(argv[1], L"run") != 0 || o.index < 0 || o.index >= o.processes ||
        o.ports.size() != static_cast<size_t>(o.processes) || o.connections < 1 || o.connections > 200 ||
        o.seconds < 1)
        return usage();
    // A process that crashes or stops says where (on its error output, which the soak prints).
    qorbench::crashReportInstall();
    qorbench::crashWatchMainThread(10);
    const int rc = SoakProcess(o).run();
    qorbench::crashExitExpected();
    return rc;
}
