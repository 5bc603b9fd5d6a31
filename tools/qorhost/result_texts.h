// What the numbers mean: the result codes of the exports qorhost calls and the Winsock errors
// that notifications carry, as the short texts of qorhost's messages ("connection refused
// (10061)"). The tables follow docs/results.md and docs/notifications.md.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace qorhost {

// "connection refused (10061)"; an unknown code gives "Winsock error N".
std::string winsockErrorText(int error);

// The meaning of a notification's value where it has one worth saying (a Winsock error in the
// high word, a byte count); empty otherwise.
std::string notificationValueText(uint16_t code, LPARAM value);

// The meaning of one export's result, for "qorhost: <what> failed: <text> (<export> <rc>)".
std::string initResultText(int rc);
std::string connectResultText(int rc);
std::string listenResultText(int rc);
std::string sendResultText(int rc);
std::string closeResultText(int rc);
std::string serialOpenResultText(int rc);
std::string serialReceiveResultText(int rc);

// Prints "qorhost: " and the formatted text and a line end to stderr; returns `exitCode`.
int fail(int exitCode, const char *format, ...);

} // namespace qorhost
