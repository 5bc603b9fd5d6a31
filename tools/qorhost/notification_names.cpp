/*
 * Maps notification codes to the short English names that appear in the printed notification
 * lines.
 */
#include "notification_names.h"

#include "qortrans.h"

namespace qorhost {

// The returned strings are literals, so callers may keep the pointer and must not free it. Two
// codes with the same value would not compile, as case labels must differ.
const char *notificationName(uint16_t code)
{
    switch (code) {
    case QOR_NOTIFY_CLOSED_BY_PEER: return "closed by peer";
    case QOR_NOTIFY_CONNECTED: return "connected";
    case QOR_NOTIFY_CONNECT_FAILED: return "connect failed";
    case QOR_NOTIFY_RECONNECT_BEGIN: return "reconnect begins";
    case QOR_NOTIFY_RECONNECT_OK: return "reconnected";
    case QOR_NOTIFY_RECONNECT_FAILED: return "reconnect failed";
    case QOR_NOTIFY_SHARE_OK: return "share directories ready";
    case QOR_NOTIFY_SHARE_FAILED: return "share directories failed";
    case QOR_NOTIFY_SEND_BEGIN: return "sending";
    case QOR_NOTIFY_SEND_DONE: return "sent";
    case QOR_NOTIFY_SEND_FAILED: return "send failed";
    case QOR_NOTIFY_RECEIVE_BEGIN: return "receiving";
    case QOR_NOTIFY_RECEIVE_DONE: return "file received";
    case QOR_NOTIFY_RECEIVE_FAILED: return "receive failed";
    case QOR_NOTIFY_ACCEPTED: return "accepted";
    case QOR_NOTIFY_ACCEPT_FAILED: return "accept failed";
    case QOR_NOTIFY_NO_FREE_ID: return "no free connection number";
    case QOR_NOTIFY_PEER_REFUSED: return "peer refused by the listening policy";
    case QOR_NOTIFY_FILE_OPEN_FAILED: return "cannot open file";
    case QOR_NOTIFY_FILE_WRITE_FAILED: return "cannot write file";
    case QOR_NOTIFY_FILE_READ_FAILED: return "cannot read file";
    // Null tells the caller that the code has no name here. Host::print then writes "instruction"
    // in its place, so a new code without a case above is printed that way too.
    default: return nullptr;
    }
}

} // namespace qorhost
