// Docker output: the container inventory runs "docker" as it always does;
// the program found on the search path is a stand-in that prints the pieces
// of the input in turn (the container list, the container records, the
// image records), each run printing the next.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fuzz/support/fuzz_env.h"

static void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The stand-in keeps a run counter next to the answer files.
static void install_stand_in() {
  const std::string& dir = qx_fuzz::root();
  std::string script =
      "#!/bin/sh\n"
      "read n < '" + dir + "/docker.n' || n=0\n"
      "echo $((n + 1)) > '" + dir + "/docker.n'\n"
      "[ -f '" + dir + "/docker.'$n ] && exec /bin/cat '" + dir + "/docker.'$n\n"
      "exit 1\n";
  std::string path = dir + "/bin/docker";
  write_file(path, script);
  chmod(path.c_str(), 0700);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  static bool installed = (install_stand_in(), true);
  (void)installed;
  const std::string& dir = qx_fuzz::root();
  std::vector<std::string> p = qx_fuzz::pieces(data, size);
  for (size_t i = 0; i < 3; i++) {
    std::string name = dir + "/docker." + std::to_string(i);
    if (i < p.size()) write_file(name, p[i]);
    else remove(name.c_str());
  }
  write_file(dir + "/docker.n", "0\n");
  qx_fuzz::run_inventory();
  return 0;
}
