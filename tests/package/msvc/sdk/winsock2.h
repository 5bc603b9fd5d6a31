/* qortrans.h and qorutil.h include winsock2.h where windows.h is not there yet: see windows.h. */
#include <windows.h>
