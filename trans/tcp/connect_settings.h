// What a TCP connect is given besides its owner. The W export passes its arguments through it
// as they are; the A export and the reconnect, which have no wide texts of their own, first fill
// a ConnectTexts with them and point the settings into it. One routine then stores and connects.
#pragma once

#include <windows.h>

#include <cstdint>

#include "trans/core/field_sizes.h"

namespace qortrans {

struct ConnectSettings {
    const wchar_t *host;
    uint32_t port, controlPort, comServerMode;
    const wchar_t *receiveDir;
    uint32_t type, textConversion;
    const wchar_t *lineEnd, *startMarker, *endMarker, *fileHeader, *fileTrailer;
    uint32_t filterMode;
    const wchar_t *filterChars;
    uint32_t waitForXon, sendXon;
    const wchar_t *xon, *xoff, *reserved20;
    uint32_t baudRate, dataBits, stopBits, parity, handshake, reserved26, reserved27;
    uint32_t receiveTimeout, sendTimeout, byteDelay;
    const wchar_t *triggers[kTriggers], *inserts[kTriggers];
    uint32_t pauses[kTriggers];
};

// Wide texts of a connect, each as large as the record field it ends up in.
struct ConnectTexts {
    wchar_t host[kHostChars], receiveDir[kPathChars], lineEnd[kShortTextChars], startMarker[kLongTextChars],
        endMarker[kLongTextChars], fileHeader[kLongTextChars], fileTrailer[kLongTextChars],
        filterChars[kLongTextChars], xon[kShortTextChars], xoff[kShortTextChars], reserved20[kShortTextChars],
        triggers[kTriggers][kTriggerChars], inserts[kTriggers][kTriggerChars];

    // Points every text of `settings` at these texts.
    void pointInto(ConnectSettings &settings) const;
};

// Claims a connection for `owner`, stores the settings and starts the connect: the result of
// fnConnectToSocketServerW.
int fnConnectWithSettings(HWND owner, const ConnectSettings &settings);

} // namespace qortrans
