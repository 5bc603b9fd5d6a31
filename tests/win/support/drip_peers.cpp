#include "win/support/drip_peers.h"

namespace qortest {

std::string loopbackSource(unsigned index)
{
    const unsigned host = index + 2;
    return "127.0." + std::to_string(host / 256) + "." + std::to_string(host % 256);
}

DripPeers::~DripPeers()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (SOCKET s : sockets_)
        closesocket(s);
}

bool DripPeers::add(const std::string &source, const std::string &opening, const std::string &drip)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return false;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(source.c_str());
    sockaddr_in remote = {};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = inet_addr("127.0.0.1");
    remote.sin_port = htons(port_);
    if (bind(s, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        closesocket(s);
        return false;
    }
    sockaddr_in bound = {};
    int length = sizeof bound;
    getsockname(s, reinterpret_cast<sockaddr *>(&bound), &length);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    DripPeer peer;
    peer.source = source;
    peer.opening = opening;
    peer.drip = drip;
    peer.localPort = ntohs(bound.sin_port);
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.push_back(peer);
    sockets_.push_back(s);
    return true;
}

void DripPeers::start() { thread_ = std::thread([this] { run(); }); }

void DripPeers::run()
{
    std::vector<size_t> dripped(sockets_.size(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < sockets_.size(); ++i) {
            DripPeer &p = peers_[i];
            const std::string first = p.opening + p.drip.substr(0, 1);
            dripped[i] = p.drip.empty() ? 0 : 1;
            p.firstByteTick = GetTickCount();
            send(sockets_[i], first.data(), static_cast<int>(first.size()), 0);
        }
    }
    DWORD nextDrip = GetTickCount() + intervalMs_;
    char buffer[4096];
    while (!stop_) {
        bool open = false;
        const bool dripNow = static_cast<LONG>(GetTickCount() - nextDrip) >= 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < sockets_.size(); ++i) {
                DripPeer &p = peers_[i];
                if (p.closedTick != 0)
                    continue;
                const int n = recv(sockets_[i], buffer, sizeof buffer, 0);
                if (n > 0) {
                    p.received.append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                    p.closedTick = GetTickCount();
                    continue;
                }
                open = true;
                if (dripNow && dripped[i] < p.drip.size())
                    send(sockets_[i], p.drip.data() + dripped[i]++, 1, 0);
            }
        }
        if (dripNow)
            nextDrip += intervalMs_;
        if (!open)
            return;
        Sleep(10);
    }
}

bool DripPeers::waitAllClosed(DWORD ms)
{
    const DWORD start = GetTickCount();
    while (closed() < sockets_.size()) {
        if (GetTickCount() - start >= ms)
            return false;
        Sleep(20);
    }
    return true;
}

size_t DripPeers::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const DripPeer &p : peers_)
        n += p.closedTick != 0 ? 1 : 0;
    return n;
}

std::vector<DripPeer> DripPeers::peers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
}

} // namespace qortest
