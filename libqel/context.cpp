// The program context kept by qel_main_init.
#include "libqel/context.h"

const qel_context* qel_ctx = nullptr;
