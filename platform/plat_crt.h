// File handles and C run-time descriptors: the handle behind a descriptor,
// its inherit flag, the console test, the NUL device, and anonymous pipes in
// text or binary mode with the run-time's line-end translation.
#pragma once
#include "platform/plat_types.h"

// A file handle names one open descriptor of this process. Zero and
// PLAT_INVALID_FILE_HANDLE name none; values fit in 32 bits.
typedef uint32_t plat_file_handle;
enum : uint32_t { PLAT_INVALID_FILE_HANDLE = 0xFFFFFFFFu };

// _get_osfhandle: the handle of an open descriptor, else invalid (errno EBADF).
plat_file_handle plat_get_osfhandle(int fd);
// The descriptor a handle names, -1 for none.
int plat_file_handle_fd(plat_file_handle h);
// GetStdHandle: 0 input, 1 output, 2 error; 0 when the process has none.
plat_file_handle plat_get_std_handle(int which);
// GetConsoleMode: true when the handle is a console (a terminal).
bool plat_console_mode(plat_file_handle h);
// Get/SetHandleInformation(HANDLE_FLAG_INHERIT): inheritable means that a
// child started with inheritance may receive it (no close-on-exec).
bool plat_handle_inheritable(plat_file_handle h, bool* inheritable);
bool plat_set_handle_inherit(plat_file_handle h, bool inheritable);
// CreateFile("NUL"): read and write, inheritable when asked.
plat_file_handle plat_open_nul(bool inheritable);
bool plat_close_file_handle(plat_file_handle h);

// Run-time descriptors. _pipe: fds[0] read end, fds[1] write end, both
// inheritable; size is the pipe's buffer. In text mode a read turns CR LF
// into LF (also across two reads) and a write turns LF into CR LF; the
// write's count is that of the caller's bytes. Returns 0 or -1 with errno.
enum { PLAT_O_TEXT = 0x4000, PLAT_O_BINARY = 0x8000 };
int plat_crt_pipe(int fds[2], uint32_t size, int mode);
// _read, _write, _close: counts or -1 with errno, as the run-time's. A
// text-mode read whose bytes so far are only a CR (which may begin a CR LF)
// and that finds nothing more in the pipe right then gives -1 with EAGAIN
// instead of blocking for the rest; the CR stays held for the next read.
int plat_crt_read(int fd, void* buf, uint32_t count);
int plat_crt_write(int fd, const void* buf, uint32_t count);
int plat_crt_close(int fd);
// Waits up to ms for the descriptor to have data or its end of file (a
// held CR alone is not yet data): 1 ready, 0 time-out, -1 with errno.
int plat_crt_wait_readable(int fd, uint32_t ms);
// Waits up to ms until a write of up to PLAT_CRT_PIPE_ATOM bytes to the
// descriptor (in text mode: the bytes as written, after LF became CR LF)
// cannot block, or until the write would fail: 1, 0 time-out, -1 with errno.
enum { PLAT_CRT_PIPE_ATOM = 4096 };
int plat_crt_wait_writable(int fd, uint32_t ms);

// Files through the run-time: each returns 0 or -1 with errno unless said.
// _access: mode 4 asks for read access.
enum { PLAT_ACCESS_READ = 4 };
int plat_crt_access(const char* path, int mode);
// _unlink.
int plat_crt_unlink(const char* path);
// _fstat64 of an open descriptor: true with *size for a regular file.
bool plat_crt_file_size(int fd, uint64_t* size);
// The safe whole-file write: the data goes to a new temporary file beside
// path (created exclusively, mode 0600), is flushed to disk (_commit) and
// then replaces path (rename), so that a crash leaves the old file or the
// new one whole. 0 or the errno value of the failed step; nothing is left
// behind on failure.
int plat_crt_replace_file(const char* path, const void* data, size_t size);
