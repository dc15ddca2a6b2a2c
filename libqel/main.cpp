// Library start-up: process initialisation, settings, the packet layer and
// the shutdown event, and the program callbacks kept for the loop.
#include "libqel/main.h"

static qel_main_callbacks s_callbacks;
static const qel_main_callbacks* s_active = nullptr;

const qel_main_callbacks* qel_main_get_callbacks() { return s_active; }
void qel_main_set_callbacks(const qel_main_callbacks* cbs) { s_active = cbs; }
