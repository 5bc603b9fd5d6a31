// One application of the linked transfer core listening on a port of its own, with a raw test peer
// connected to it: the set-up of tests in which the peer speaks the wire format itself.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qortrans.h"
#include "win/support/qortrans_host.h"
#include "win/support/tcp_peer.h"
#include "win/support/temp_dir.h"

namespace qortest {

class ListeningApp {
public:
    // Registers, listens and connects the peer; `connection` is the library's number of the peer's
    // connection. Check HasFatalFailure() after it (gtest skips the test body on a failed SetUp).
    void open(int receiveTimeoutMs, int sendTimeoutMs)
    {
        app = std::make_unique<TransferApp>(TransferLibrary::linked(), receiveTimeoutMs, sendTimeoutMs);
        ASSERT_EQ(app->registration(), 0);
        port = findFreePort();
        ASSERT_EQ(app->listen(port, inbox.path()), 0);
        ASSERT_EQ(peer.connect(port), 0);
        Notification accepted;
        ASSERT_TRUE(app->waitFor(QOR_NOTIFY_ACCEPTED, &accepted));
        connection = accepted.connection;
    }
    void close()
    {
        if (app)
            app->lib().serverShutdown(app->hwnd(), port);
    }

    WinsockUse winsock;
    TempDir inbox;
    std::unique_ptr<TransferApp> app;
    TcpPeer peer;
    uint16_t port = 0;
    int connection = 0;
};

} // namespace qortest
