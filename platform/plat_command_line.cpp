// The command line of a creation: split into arguments by the run-time's
// rules, and the program its first element names looked up (relative to
// the current directory with a "/", else in the executable's directory,
// the current directory and PATH; each with ".exe" added when it has no
// extension).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/plat_process.h"
#include "platform/plat_process_priv.h"

// Splits a command line by the run-time's rules: the first element runs
// from quote to quote (or to a blank) without escapes; after it, 2n
// backslashes and a quote give n backslashes and toggle quoting, 2n + 1
// give n and a literal quote, other backslashes are literal, and two
// quotes inside quotes give one.
std::vector<std::string> plat_split_command_line(const char* s) {
  std::vector<std::string> args;
  std::string a;
  if (*s == '"') {
    for (s++; *s && *s != '"'; s++) a += *s;
    if (*s) s++;
  } else {
    for (; *s && *s != ' ' && *s != '\t'; s++) a += *s;
  }
  args.push_back(a);
  for (;;) {
    while (*s == ' ' || *s == '\t') s++;
    if (!*s) break;
    a.clear();
    bool quoted = false;
    for (; *s && (quoted || (*s != ' ' && *s != '\t')); s++) {
      size_t n = 0;
      while (s[n] == '\\') n++;
      if (n && s[n] == '"') {
        a.append(n / 2, '\\');
        s += n;
        if (n % 2) { a += '"'; continue; }
      } else if (n) {
        a.append(n, '\\');
        s += n - 1;
        continue;
      }
      if (*s != '"') a += *s;
      else if (quoted && s[1] == '"') a += '"', s++;
      else quoted = !quoted;
    }
    args.push_back(a);
  }
  return args;
}

static bool has_extension(const std::string& path) {
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}

// Whether the file starts as a program the system runs: an ELF image or a
// script with its interpreter line. One that cannot be read is left to exec.
static bool runnable_format(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  unsigned char head[4] = {0, 0, 0, 0};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return true;
  return n >= 2 && head[0] == '#' && head[1] == '!';
}

// 0 when path can be run, else the Windows error of the attempt.
static uint32_t check_program(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno == ENOTDIR ? PLAT_ERROR_PATH_NOT_FOUND : PLAT_ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) return PLAT_ERROR_ACCESS_DENIED;
  if (!runnable_format(path)) return PLAT_ERROR_BAD_EXE_FORMAT;
  return 0;
}

// Tries the name as given, then with ".exe"; the first error that is not
// "not found" wins.
static uint32_t try_program(const std::string& path, std::string* out) {
  uint32_t err = check_program(path);
  if (err && !has_extension(path)) {
    uint32_t e2 = check_program(path + ".exe");
    if (!e2) return *out = path + ".exe", 0;
    bool first_missing = err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND;
    if (first_missing && e2 != PLAT_ERROR_FILE_NOT_FOUND && e2 != PLAT_ERROR_PATH_NOT_FOUND) err = e2;
  }
  if (!err) *out = path;
  return err;
}

static std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

uint32_t plat_resolve_program(const std::string& name, std::string* out) {
  if (name.empty()) return PLAT_ERROR_FILE_NOT_FOUND;
  if (name.find('/') != std::string::npos) {
    uint32_t err = try_program(absolute(name), out);
    if (err == PLAT_ERROR_FILE_NOT_FOUND) {
      std::string dir = absolute(name.substr(0, name.rfind('/') + 1));
      struct stat st;
      if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) err = PLAT_ERROR_PATH_NOT_FOUND;
    }
    return err;
  }
  std::vector<std::string> dirs;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string exe(self, (size_t)n);
    dirs.push_back(exe.substr(0, exe.rfind('/')));
  }
  dirs.push_back(absolute("."));
  const char* path = getenv("PATH");
  for (std::string rest = path ? path : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string d = rest.substr(0, colon);
    if (!d.empty()) dirs.push_back(absolute(d));
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  uint32_t result = PLAT_ERROR_FILE_NOT_FOUND;
  for (const std::string& d : dirs) {
    uint32_t err = try_program(d + "/" + name, out);
    if (!err) return 0;
    if (err != PLAT_ERROR_FILE_NOT_FOUND && err != PLAT_ERROR_PATH_NOT_FOUND) result = err;
  }
  return result;
}
