// qorhost --version: the version of qorhost and the file versions of the DLLs it would load.
#pragma once

namespace qorhost {

// Prints "qorhost X.Y.Z" and one line per DLL; returns 0, or 5 when a DLL cannot be found or
// has no version resource.
int printVersion();

} // namespace qorhost
