#include "trans/core/core_hooks.h"

namespace qortrans {

namespace {

// Written once at load, before any thread of the library runs; read-only afterwards.
CoreHooks installed;

} // namespace

void fnInstallCoreHooks(const CoreHooks &hooks) { installed = hooks; }
const CoreHooks &fnCoreHooks() { return installed; }

} // namespace qortrans
