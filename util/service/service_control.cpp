/*
 * Switches on the control code, changes the caller's state in place and returns the pair
 * {notifyHost, report}.
 */
#include "util/service/service_control.h"

namespace qorutil {

ServiceControlAction fnServiceControlAction(uint32_t control, bool haveStatusHandle, uint32_t &currentState)
{
    switch (control) {
    case kControlStop:
    case kControlShutdown:
        // Without a handle the state stays unchanged, yet the host is still notified: stop yields
        // {true, false}.
        if (haveStatusHandle)
            currentState = kServiceStopPending;
        return {true, haveStatusHandle};
    case kControlPause:
        currentState = kServicePaused;
        return {false, false};
    case kControlContinue:
        currentState = kServiceRunning;
        return {false, false};
    case kControlInterrogate:
        return {false, haveStatusHandle};
    default:
        return {false, false};
    }
}

} // namespace qorutil
