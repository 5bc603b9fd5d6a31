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

// Module entry point work, called by DllMain (and by test programs that link the core).
void fnOnProcessAttach(HINSTANCE instance);
void fnOnProcessDetach();

// Window procedure of the control window (trans/core/control_window.cpp).
LRESULT CALLBACK fnTransferControlWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Called by the window procedure when the window is destroyed.
void fnOnControlWindowDestroyed();

// Hands one socket event of WM_TRANSFER_SOCKET to its handler, on the control thread.
void fnDispatchSocketEvent(SOCKET s, unsigned event, int error);

} // namespace qortrans
