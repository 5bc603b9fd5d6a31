// The control handler of the service host as a table: what one control code of the service
// control manager does to the reported state. Pure logic, no Win32; the glue posts and reports.
#pragma once

#include <cstdint>

namespace qorutil {

// The states and controls the table knows, with the platform's numbers.
enum : uint32_t {
    kServiceStopPending = 3,
    kServiceRunning = 4,
    kServicePaused = 7,
};
enum : uint32_t {
    kControlStop = 1,
    kControlPause = 2,
    kControlContinue = 3,
    kControlInterrogate = 4,
    kControlShutdown = 5,
};

// The values the service main function reports when the handler is registered.
enum : uint32_t {
    kServiceType = 0x110,   // own process, interactive
    kControlsAccepted = 5,  // stop and shutdown
    kServiceWaitHint = 50000,
};

struct ServiceControlAction {
    bool notifyHost; // post the stop notification, lParam = the control code
    bool report;     // report the status record (after the state change)
};

// Applies `control` to `currentState` and says what the handler must do then. Stop and shutdown
// notify the host and, once a status handle exists, turn to stop pending and report it; pause
// and continue only change the state; interrogate reports it unchanged; every other code does
// nothing. Nothing is reported without a status handle: there is nobody to report to.
ServiceControlAction fnServiceControlAction(uint32_t control, bool haveStatusHandle, uint32_t &currentState);

} // namespace qorutil
