// File handles over descriptors and the run-time's pipes. A handle is
// (fd + 1) * 4, like the small multiples of four that Windows hands out, so
// that descriptor 0 is never the "zero" handle. Text mode is kept per
// descriptor in a small table.
#include "platform/plat_crt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/plat_crash.h"

struct crt_fd {
  bool text;
  bool held_cr;  // a CR that ended the last read, waiting for its LF
  int pending;   // a byte read after a held CR but not yet given, else -1
};

static std::mutex g_crt_lock;
static std::unordered_map<int, crt_fd> g_crt_fds;

plat_file_handle plat_get_osfhandle(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return PLAT_INVALID_FILE_HANDLE;
  }
  return (plat_file_handle)(fd + 1) * 4;
}

int plat_file_handle_fd(plat_file_handle h) {
  if (h == 0 || h == PLAT_INVALID_FILE_HANDLE || h % 4 != 0) return -1;
  return (int)(h / 4) - 1;
}

plat_file_handle plat_get_std_handle(int which) {
  if (which < 0 || which > 2 || fcntl(which, F_GETFD) < 0) return 0;
  return plat_get_osfhandle(which);
}

bool plat_console_mode(plat_file_handle h) {
  int fd = plat_file_handle_fd(h);
  bool console = fd >= 0 && isatty(fd);
  if (!console) plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
  return console;
}

bool plat_handle_inheritable(plat_file_handle h, bool* inheritable) {
  int fd = plat_file_handle_fd(h);
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (flags < 0) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  *inheritable = !(flags & FD_CLOEXEC);
  return true;
}

bool plat_set_handle_inherit(plat_file_handle h, bool inheritable) {
  int fd = plat_file_handle_fd(h);
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  if (flags < 0) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  flags = inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
  if (fcntl(fd, F_SETFD, flags) < 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return false;
  }
  return true;
}

plat_file_handle plat_open_nul(bool inheritable) {
  int fd = open("/dev/null", O_RDWR | (inheritable ? 0 : O_CLOEXEC));
  if (fd < 0) {
    plat_set_last_error(plat_error_from_errno(errno));
    return PLAT_INVALID_FILE_HANDLE;
  }
  return plat_get_osfhandle(fd);
}

bool plat_close_file_handle(plat_file_handle h) {
  int fd = plat_file_handle_fd(h);
  if (fd < 0 || close(fd) != 0) {
    plat_set_last_error(PLAT_ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

int plat_crt_pipe(int fds[2], uint32_t size, int mode) {
  if (pipe(fds) != 0) return -1;
  if (size) fcntl(fds[1], F_SETPIPE_SZ, (int)size);  // a hint; the default may stay
  std::lock_guard<std::mutex> guard(g_crt_lock);
  g_crt_fds[fds[0]] = crt_fd{(mode & PLAT_O_BINARY) == 0, false, -1};
  g_crt_fds[fds[1]] = crt_fd{(mode & PLAT_O_BINARY) == 0, false, -1};
  return 0;
}

static crt_fd* crt_lookup(int fd) {
  std::lock_guard<std::mutex> guard(g_crt_lock);
  auto it = g_crt_fds.find(fd);
  return it == g_crt_fds.end() ? nullptr : &it->second;
}

// Drops the CR of each CR LF pair in place; a CR at the end is held back
// until the next read shows what follows it. Returns the new count.
static int text_read_fold(crt_fd* f, char* buf, int n) {
  // Text without a CR, the usual case, stays as it is.
  const char* cr = (const char*)memchr(buf, '\r', (size_t)n);
  if (!cr) return n;
  int out = (int)(cr - buf);
  for (int i = out; i < n; i++) {
    char c = buf[i];
    if (c == '\r' && i + 1 == n) {
      f->held_cr = true;
      break;
    }
    if (c == '\r' && buf[i + 1] == '\n') continue;
    buf[out++] = c;
  }
  return out;
}

// A read of one byte while a CR is held: the byte after it decides. An LF
// makes the pair (read as LF); anything else gives the CR first and keeps
// the byte for the next read, so that the order stays.
static int text_read_one(crt_fd* f, int fd, char* p) {
  char c;
  ssize_t n = read(fd, &c, 1);
  if (n < 0) return -1;  // the CR stays held
  if (n == 1 && c == '\n') {
    f->held_cr = false;
    *p = '\n';
    return 1;
  }
  *p = '\r';
  // A second CR is held in turn; end of file ends the holding.
  f->held_cr = n == 1 && c == '\r';
  if (n == 1 && c != '\r') f->pending = (unsigned char)c;
  return 1;
}

int plat_crt_read(int fd, void* buf, uint32_t count) {
  crt_fd* f = crt_lookup(fd);
  char* p = (char*)buf;
  if (!f || !f->text || count == 0) return (int)read(fd, buf, count);
  int start = 0;
  if (f->pending >= 0) {
    p[start++] = (char)f->pending;  // never a CR: nothing to fold with
    f->pending = -1;
    if (count == 1) return 1;
  }
  if (count == 1 && f->held_cr) return text_read_one(f, fd, p);
  // Other reads of a single byte cannot hold a CR back: they stay untranslated.
  if (count == 1) return (int)read(fd, buf, 1);
  for (;;) {
    if (f->held_cr) p[start++] = '\r';
    ssize_t n = read(fd, p + start, count - start);
    if (n < 0 && start > 0 && !f->held_cr) return start;  // the byte already given
    if (n < 0) return -1;  // a held CR stays for the next read
    if (n == 0) {
      f->held_cr = false;
      return start;  // the held CR, if any, then end of file
    }
    f->held_cr = false;
    int got = text_read_fold(f, p, start + (int)n);
    if (got > 0) return got;
    // Only a held CR so far. Reading on could block while whoever holds the
    // pipe writes nothing more; 0 would mean end of file. Read on only what
    // is there, else say so: the CR stays held until the pipe shows more.
    struct pollfd more = {fd, POLLIN, 0};
    if (poll(&more, 1, 0) != 1) {
      errno = EAGAIN;
      return -1;
    }
    start = 0;
  }
}

int plat_crt_wait_writable(int fd, uint32_t ms) {
  // A pipe is writable while one of its page slots is free: a write of up
  // to a page then fits without waiting.
  struct pollfd p = {fd, POLLOUT, 0};
  int r = poll(&p, 1, ms > 0x7FFFFFFF ? -1 : (int)ms);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// write() without SIGPIPE: a pipe whose reader has gone gives EPIPE, as on
// Windows, instead of ending the process.
static ssize_t write_nosig(int fd, const void* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t w = write(fd, p, n);
  int err = errno;
  // The kernel raises SIGPIPE also for a write that got part of its bytes
  // through before the reader went away.
  sigpending(&pending);
  if (!was_pending && sigismember(&pending, SIGPIPE)) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write_nosig(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int plat_crt_write(int fd, const void* buf, uint32_t count) {
  crt_fd* f = crt_lookup(fd);
  if (!f || !f->text) return (int)write_nosig(fd, buf, count);
  const char* src = (const char*)buf;
  std::vector<char> out;
  out.reserve(count + count / 8 + 2);
  for (uint32_t i = 0; i < count; i++) {
    if (src[i] == '\n') out.push_back('\r');
    out.push_back(src[i]);
  }
  if (write_all(fd, out.data(), out.size()) != 0) return -1;
  return (int)count;
}

int plat_crt_close(int fd) {
  {
    std::lock_guard<std::mutex> guard(g_crt_lock);
    g_crt_fds.erase(fd);
  }
  return close(fd);
}

int plat_crt_wait_readable(int fd, uint32_t ms) {
  crt_fd* f = crt_lookup(fd);
  // A held CR alone is nothing to read yet: what follows it decides.
  if (f && f->pending >= 0) return 1;
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, ms > 0x7FFFFFFF ? -1 : (int)ms);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int plat_crt_access(const char* path, int mode) {
  return access(path, (mode & PLAT_ACCESS_READ) ? R_OK : F_OK);
}

int plat_crt_unlink(const char* path) { return unlink(path); }

bool plat_crt_file_size(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = (uint64_t)st.st_size;
  return true;
}

int plat_crt_replace_file(const char* path, const void* data, size_t size) {
  std::string tmp = std::string(path) + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // O_EXCL, mode 0600
  if (fd < 0) return errno;
  int err = write_all(fd, (const char*)data, size) != 0 ? errno : 0;
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err) plat_crash_point("write_file.tmp_written", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
  if (!err && rename(tmp.c_str(), path) != 0) err = errno;
  if (err) unlink(tmp.c_str());
  return err;
}
