// Stand-in client program that the supervisor's tests start under names
// like "<dir>/qx-<prog>.exe" (or a ".current" copy). It behaves as its files
// beside it say:
//   <prog>.version  "version <text>" is printed for the argument "version"
//   <prog>.mode     "exit N": exit at once with N; otherwise its words:
//                   "instance": the shutdown event is named after the
//                   instance id (the name without "-remote" and the "-i"
//                   value), else <prog>; "ignore": never end on it; without
//                   "ignore" wait on the event and exit 0; "leave": first
//                   start three processes that outlive the shell that
//                   started them (one in the client's process group, one
//                   in a session of its own, one forked twice into another)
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
  std::string event_name = prog;
  bool ignore = mode.find("ignore") != std::string::npos;
  if (mode.find("instance") != std::string::npos) {
    std::string stem = prog;
    if (stem.size() > 7 && stem.compare(stem.size() - 7, 7, "-remote") == 0) stem.resize(stem.size() - 7);
    for (int i = 1; i + 1 < argc; i++)
      if (!strcmp(argv[i], "-i")) {
        event_name = stem + argv[i + 1];
        break;
      }
  }
  if (mode.find("leave") != std::string::npos &&
      system("(sleep 300 & setsid sleep 300 & setsid sh -c 'sleep 300 &' &) </dev/null >/dev/null 2>&1") != 0)
    return 3;
  plat_handle event = mode.rfind("exit ", 0) == 0 ? nullptr : plat_event_create(event_name.c_str(), true, false, nullptr);
  {
    std::ofstream log(base + ".log", std::ios::app);
    log << file << " " << getpid();
    for (int i = 1; i < argc; i++) log << " " << argv[i];
    log << "\n";
  }
  if (mode.rfind("exit ", 0) == 0) return atoi(mode.c_str() + 5);
  if (ignore) {
    for (;;) pause();
  }
  plat_wait(event, PLAT_INFINITE);
  return 0;
}
