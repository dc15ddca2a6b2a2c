// Checks of folders and files that others could have planted or changed:
// the named objects' folder and files, the keeper image file, and what the
// service runs, rotates in or trusts (its programs, the CA files, the
// registry, the install folder).
#include "platform/plat_checked.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static thread_local char t_failure[8400];  // a path and a reason that may name another path

const char* plat_checked_failure() { return t_failure; }

void plat_checked_clear() { t_failure[0] = '\0'; }

void plat_checked_note(const char* path, int err) {
  snprintf(t_failure, sizeof t_failure, "%.4000s: %s", path, strerror(err));  // room left for the reason
  errno = err;  // callers read it next
}

// A file or folder that others could have planted: refused as access denied.
void plat_checked_refuse(const char* path, const char* why) {
  snprintf(t_failure, sizeof t_failure, "%.4000s: %.4300s", path, why);
  errno = EACCES;
}

static bool owner_ours(const struct stat* st) { return st->st_uid == geteuid() || st->st_uid == 0; }

static const char* owner_refusal(const struct stat* st) {
  if (!owner_ours(st)) return "owned by another user";
  if (st->st_mode & S_IWOTH) return "writable by others";
  if (st->st_mode & S_IWGRP) return "writable by its group";
  return nullptr;
}

// A folder on the way: in a sticky one (such as /tmp) only an entry's owner
// and the folder's can rename or remove the entry, so its write bits let no
// one replace what is ours in it.
static const char* passed_folder_refusal(const struct stat* st) {
  if (!owner_ours(st)) return "owned by another user";
  return st->st_mode & S_ISVTX ? nullptr : owner_refusal(st);
}

static void split_names(const std::string& path, std::deque<std::string>* out, bool front) {
  std::deque<std::string> names;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  out->insert(front ? out->begin() : out->end(), names.begin(), names.end());
}

static int refuse_on_way(const char* path, const char* what, const std::string& at, const char* why) {
  char text[4200];
  snprintf(text, sizeof text, "%s %.2000s is %s", what, at.empty() ? "/" : at.c_str(), why);
  plat_checked_refuse(path, text);
  return -1;
}

// The last name reached: path itself, or through links the target at.
static int check_last(const char* path, const std::string& at, bool linked, const struct stat* st, mode_t kind) {
  const char* why = (st->st_mode & S_IFMT) != kind ? (kind == S_IFDIR ? "is not a folder" : "is not a plain file")
                                                     : owner_refusal(st);
  if (!why) return 0;
  if (!linked) {
    plat_checked_refuse(path, why);
  } else {
    char text[4200];
    snprintf(text, sizeof text, "its target %.2000s: %s", at.c_str(), why);
    plat_checked_refuse(path, text);
  }
  return -1;
}

// Walks path from "/" a name at a time as the kernel resolves it, links
// followed (at most 40, as the kernel does); follow_last false refuses a
// link as the last name.
static int check_walk(const char* path, mode_t kind, bool follow_last) {
  std::deque<std::string> names;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return plat_checked_note(path, errno), -1;
    split_names(cwd, &names, false);
  }
  split_names(path, &names, false);
  std::string at;  // the folder reached, "" for "/"
  struct stat st;
  if (lstat("/", &st) != 0) return plat_checked_note(path, errno), -1;
  if (names.empty()) return check_last(path, "/", false, &st, kind);
  if (const char* why = passed_folder_refusal(&st)) return refuse_on_way(path, "the folder", at, why);
  int links = 0;
  while (!names.empty()) {
    std::string name = names.front();
    names.pop_front();
    if (name == "..") at.resize(at.rfind('/') == std::string::npos ? 0 : at.rfind('/'));
    if (name == "." || name == "..") continue;  // a folder already passed
    std::string next = at + "/" + name;
    if (lstat(next.c_str(), &st) != 0) return plat_checked_note(path, errno), -1;
    if (S_ISLNK(st.st_mode)) {
      if (names.empty() && !follow_last) return plat_checked_refuse(path, "is a symbolic link"), -1;
      if (!owner_ours(&st)) return refuse_on_way(path, "the symbolic link", next, "owned by another user");
      char target[PATH_MAX];
      ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
      if (n < 0 || ++links > 40) return plat_checked_note(path, n < 0 ? errno : ELOOP), -1;
      target[n] = '\0';
      if (target[0] == '/') at.clear();
      split_names(target, &names, true);
      continue;
    }
    if (names.empty()) return check_last(path, next, links > 0, &st, kind);
    if (!S_ISDIR(st.st_mode)) return plat_checked_note(path, ENOTDIR), -1;
    if (const char* why = passed_folder_refusal(&st)) return refuse_on_way(path, "the folder", next, why);
    at = next;
  }
  // path ended in "." or "..": the folder reached is its last name
  if (at.empty()) at = "/";
  if (lstat(at.c_str(), &st) != 0) return plat_checked_note(path, errno), -1;
  return check_last(path, at, links > 0, &st, kind);
}

int plat_checked_path(const char* path, mode_t kind) { return check_walk(path, kind, true); }

bool plat_checked_readable_by_others(const char* path, mode_t* mode) {
  struct stat st;
  if (stat(path, &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH))) return false;
  *mode = st.st_mode & 07777;
  return true;
}

// fd when what it opened is of the kind wanted (S_IFDIR, S_IFREG) and
// only ours or root's; else it is closed and refused for the reason.
static int kept_if_ours(int fd, const char* path, mode_t kind, const char* other_kind) {
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) why = strerror(errno);
  else if ((st.st_mode & S_IFMT) != kind) why = other_kind;
  else why = owner_refusal(&st);
  if (!why) return fd;
  plat_checked_refuse(path, why);
  close(fd);
  return -1;
}

int plat_checked_dir_open(const char* dir) {
  if (check_walk(dir, S_IFDIR, false) != 0) return -1;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    plat_checked_note(dir, errno);
    return -1;
  }
  return kept_if_ours(fd, dir, S_IFDIR, "is not a folder");
}

int plat_checked_open_at(int dir, const char* name, const char* path, int flags) {
  int fd = openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) plat_checked_refuse(path, "is a symbolic link");
    else if (errno != ENOENT) plat_checked_note(path, errno);
    return -1;
  }
  return kept_if_ours(fd, path, S_IFREG, "is not a plain file");
}
