// The crash-point hook; empty unless a test variant arms it (plat_crash.h).
#include "platform/plat_crash.h"

plat_crash_fn plat_crash_hook = nullptr;
