// Stand-in client program that the supervisor's tests start under names
// like "<dir>/qx-<prog>.exe" (or a ".current" copy). It behaves as its files
// beside it say:
//   <prog>.version  "version <text>" is printed for the argument "version"
//   <prog>.mode     "exit N": exit at once with N; "ignore": never end on
//                   the shutdown event; otherwise wait on the shutdown event
//                   named <prog> (or the one named by "event NAME") and exit 0
// Every start appends "<file> <pid> <args...>" to <prog>.log once the
// shutdown event exists.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/plat_sync.h"

static std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int main(int argc, char** argv) {
  std::string path = argv[0];
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prog = file.rfind("qx-", 0) == 0 ? file.substr(3) : file;
  prog = prog.substr(0, prog.find(".exe"));
  std::string base = dir + "/" + prog;
  if (argc == 2 && !strcmp(argv[1], "version")) {
    std::string v = slurp(base + ".version");
    printf("%s\n", v.empty() ? "no version here" : ("version " + v).c_str());
    return 0;
  }
  std::string mode = slurp(base + ".mode");
  std::string event_name = mode.rfind("event ", 0) == 0 ? mode.substr(6) : prog;
  plat_handle event = mode.rfind("exit ", 0) == 0 ? nullptr : plat_event_create(event_name.c_str(), true, false, nullptr);
  {
    std::ofstream log(base + ".log", std::ios::app);
    log << file << " " << getpid();
    for (int i = 1; i < argc; i++) log << " " << argv[i];
    log << "\n";
  }
  if (mode.rfind("exit ", 0) == 0) return atoi(mode.c_str() + 5);
  if (mode == "ignore") {
    for (;;) pause();
  }
  plat_wait(event, PLAT_INFINITE);
  return 0;
}
