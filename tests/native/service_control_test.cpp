// The control handler's table: every control code, with and without a status handle, from the
// states a service can be in.
#include <gtest/gtest.h>

#include "util/service/service_control.h"

using namespace qorutil;

namespace {

struct ControlCase {
    uint32_t control;
    bool haveHandle;
    uint32_t stateBefore;
    bool notify;
    bool report;
    uint32_t stateAfter;
};

TEST(ServiceControl, FollowsTheStateTable)
{
    const ControlCase cases[] = {
        // stop and shutdown: notify, then stop pending and report, but only with a handle
        {kControlStop, true, kServiceRunning, true, true, kServiceStopPending},
        {kControlShutdown, true, kServiceRunning, true, true, kServiceStopPending},
        {kControlStop, true, kServicePaused, true, true, kServiceStopPending},
        {kControlStop, false, kServiceRunning, true, false, kServiceRunning},
        {kControlShutdown, false, kServiceRunning, true, false, kServiceRunning},
        // pause and continue change the state silently, whatever it was
        {kControlPause, true, kServiceRunning, false, false, kServicePaused},
        {kControlPause, false, kServiceRunning, false, false, kServicePaused},
        {kControlContinue, true, kServicePaused, false, false, kServiceRunning},
        {kControlContinue, true, kServiceStopPending, false, false, kServiceRunning},
        // interrogate reports what there is
        {kControlInterrogate, true, kServicePaused, false, true, kServicePaused},
        {kControlInterrogate, true, kServiceStopPending, false, true, kServiceStopPending},
        {kControlInterrogate, false, kServiceRunning, false, false, kServiceRunning},
        // anything else does nothing (0, the parameter-change and user-defined codes)
        {0, true, kServiceRunning, false, false, kServiceRunning},
        {6, true, kServiceRunning, false, false, kServiceRunning},
        {128, true, kServicePaused, false, false, kServicePaused},
        {255, true, kServiceRunning, false, false, kServiceRunning},
        {0xFFFFFFFFu, true, kServiceRunning, false, false, kServiceRunning},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.control << (c.haveHandle ? " with" : " without")
                                        << " handle, state " << c.stateBefore);
        uint32_t state = c.stateBefore;
        const ServiceControlAction action = fnServiceControlAction(c.control, c.haveHandle, state);
        EXPECT_EQ(action.notifyHost, c.notify);
        EXPECT_EQ(action.report, c.report);
        EXPECT_EQ(state, c.stateAfter);
    }
}

} // namespace
