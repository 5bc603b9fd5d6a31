// The library's life: load and unload, registration of host applications, and the control
// thread that owns the hidden control window "TransferControlWindow" and Winsock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace qortrans {

// WM_APP + 1: the message Winsock posts to the control window for every socket event.
constexpr UINT WM_TRANSFER_SOCKET = 0x8001;

// The control window, or nullptr while there is none.
HWND fnControlWindow();

// Registered applications (for tests and the shutdown logic).
uint16_t fnApplicationCount();

// Module entry point work, called by DllMain (and by test programs that link the library's
// code): the subsystems hand the core its hooks (core_hooks.h), then the core attaches. Defined
// at the top of the library (trans/library.cpp), which knows every subsystem.
void fnOnProcessAttach(HINSTANCE instance);
void fnOnProcessDetach();

// The core's own part of the load and the unload: worker gates, locks, the error log handler.
void fnAttachCore(HINSTANCE instance);
void fnDetachCore();

// Waits up to `ms` for as long as `owner` stays registered: true when the time passed, false as
// soon as the application has unregistered (at once if it is not registered). For a thread that
// works for an application without a connection of its own (a reconnect's pauses), so it ends
// with its application instead of outliving it.
bool fnWaitWhileRegistered(HWND owner, DWORD ms);

// Called by the window procedure when the window is destroyed.
void fnOnControlWindowDestroyed();

} // namespace qortrans
