// Named crash points: places between two writes or renames where a test
// variant of a program can be made to die at once (SIGKILL), to show that
// a kill at that moment leaves the stored state whole. Production programs
// carry only the empty hook; the test variants link plat_crash_arm.cpp,
// which arms it from QX_TEST_CRASH_AT ("point" or "point:detail", where
// detail is what the call site names, for example the file being written).
#pragma once

typedef void (*plat_crash_fn)(const char* point, const char* detail);
extern plat_crash_fn plat_crash_hook;

inline void plat_crash_point(const char* point, const char* detail = nullptr) {
  if (plat_crash_hook) plat_crash_hook(point, detail);
}
