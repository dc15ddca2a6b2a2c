// Processes and job objects.
//
// Each process is started by a keeper process of its own (the qx-keeper
// program, whose image every program carries, started with posix_spawn,
// our child): the keeper is the program's parent and a child subreaper, so
// that whatever the program leaves behind (also through setsid or a double
// fork) comes to the keeper when its parent ends. The program leads a
// process group of its own. It is held at a start gate before exec until
// its primary thread is resumed, so that it can be put into a job first.
// Right after its vfork the child
// closes every descriptor it is not to inherit (the machine lock's among
// them); at exec it keeps exactly the handles it was given. A job lists
// its processes; ending it, or closing its handle when it kills on close
// (also when its creator dies), has each member's keeper end the program
// and all its descendants; its process group is ended through the
// program's pidfd as well (by number where the system gives no pidfd),
// which needs no keeper. A program gets SIGKILL when its keeper dies; a
// stopped keeper is continued when its job ends or its creator dies. A
// process has ended when its program has, whatever its keeper does
// (stopped, killed), and its exit code is kept however late its keeper
// reports it.
// Exit codes are 32-bit: a process that the stand-in terminated reports the
// code it was terminated with; one that exited reports its status (0-255);
// one killed by another signal reports 128 + the signal number.
#pragma once
#include <cstddef>

#include "platform/plat_crt.h"
#include "platform/plat_types.h"

enum : uint32_t {
  PLAT_CREATE_SUSPENDED = 0x4,
  PLAT_EXTENDED_STARTUPINFO_PRESENT = 0x80000,
  PLAT_CREATE_BREAKAWAY_FROM_JOB = 0x1000000,
  PLAT_NORMAL_PRIORITY_CLASS = 0x20,
  PLAT_IDLE_PRIORITY_CLASS = 0x40,
  PLAT_HIGH_PRIORITY_CLASS = 0x80,
  PLAT_BELOW_NORMAL_PRIORITY_CLASS = 0x4000,
  PLAT_ABOVE_NORMAL_PRIORITY_CLASS = 0x8000,
  PLAT_STARTF_USESTDHANDLES = 0x100,
  PLAT_PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002,
  PLAT_JOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x800,
  PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000,
  PLAT_ERROR_BAD_LENGTH = 24,
  PLAT_ERROR_BAD_EXE_FORMAT = 193,
  PLAT_ERROR_DIRECTORY = 267,
  PLAT_ERROR_NOT_SUPPORTED_ATTR = 50,
  PLAT_ERROR_MOD_NOT_LOADED = 126,
  PLAT_ERROR_PROC_MISSING = 127,
  PLAT_ERROR_NO_PROC_SLOTS = 89,
  PLAT_ERROR_DLL_INIT_FAILED = 1114,
  PLAT_ERROR_REVISION_MISMATCH = 1306,
};

// Start-up information; with PLAT_EXTENDED_STARTUPINFO_PRESENT the record
// passed is a plat_startup_info_ex.
struct plat_startup_info {
  uint32_t cb;
  uint32_t flags;  // PLAT_STARTF_USESTDHANDLES: the three handles below
  plat_file_handle std_input, std_output, std_error;
};
struct plat_proc_attr_list;
struct plat_startup_info_ex {
  plat_startup_info info;
  plat_proc_attr_list* attributes;
};
struct plat_process_information {
  plat_handle process;
  plat_handle thread;
  uint32_t pid;
  uint32_t tid;
};

// CreateProcess without an application name: the command line's first
// element names the program (quoted or up to the first blank), the rest is
// split into arguments by the run-time's rules. A program with a "/" is
// taken relative to the current directory; a bare name is searched in the
// executable's directory, the current directory and PATH. Each try is the
// name as given, then with ".exe" added when it has no extension.
// Inheritance: without inherit_handles the child keeps only descriptors
// 0-2; with a handle list exactly the listed handles; otherwise every
// inheritable descriptor. With PLAT_STARTF_USESTDHANDLES the three handles
// become the child's 0-2. Priority classes map to nice: idle 19, below
// normal 10, normal 0, above normal -5, high -10; none keeps the parent's.
// Errors (last error): 2 or 3 for a missing program, 5 for a program that
// cannot be run, 89 when the system allows no more processes (a pids
// cgroup limit), 1114 or 1306 for a keeper that could not start, 1460 for
// a keeper that did not answer within 5 s, the error of
// plat_process_keeper_check when the keeper cannot run at all, 193 for a
// file that is no program (neither an ELF image nor a script with "#!"),
// 267 for a bad current directory, 6 or 87 for a bad handle list.
bool plat_process_create(const char* command_line, bool inherit_handles, uint32_t flags,
                         const char* current_dir, const plat_startup_info* si,
                         plat_process_information* pi);

// Whether this program can create processes: readies the keeper it
// carries and runs it once (unless a creation did so already), from an
// in-memory file, else from the keeper file the install step laid out
// beside the program, else from one written under the system root. 0, or
// the Windows error (5 where the system forbids running it, 89 at a
// process limit, ...); where (when not NULL) receives the road taken, or
// on failure each road tried with why it failed ("path: reason; ...").
uint32_t plat_process_keeper_check(char* where, size_t size);
// Whether processes can be watched through pidfds: 0, or the Windows
// error of the refusal with the call and the system's reason in why.
// Creation, waits and jobs work without them (through each process's
// keeper, and by looking at a program in growing steps while its keeper
// cannot report).
uint32_t plat_process_pidfd_check(char* why, size_t size);
// ResumeThread on the primary thread: lets a suspended child exec. Returns
// the previous suspend count (1, or 0 when it ran already), 0xFFFFFFFF on
// failure, also when exec failed (the last error tells why, e.g. 193).
uint32_t plat_thread_resume(plat_handle thread);
// TerminateProcess: ends the process; its exit code becomes code. False
// with 5 when it has ended already.
bool plat_process_terminate(plat_handle process, uint32_t code);
// GetExitCodeProcess: PLAT_STILL_ACTIVE while it runs.
bool plat_process_exit_code(plat_handle process, uint32_t* code);
uint32_t plat_process_id(plat_handle process);
uint32_t plat_current_process_id();
// The page faults of this process so far (GetProcessMemoryInfo's
// PageFaultCount; here the minor faults, each a fresh page the kernel
// supplied). Benchmarks read it around the work they measure.
uint64_t plat_process_page_fault_count();

// The process's current directory (Get/SetCurrentDirectory): the length
// written without the NUL, or the size needed with it when size is too
// small, 0 on failure.
uint32_t plat_get_current_directory(uint32_t size, char* out);
bool plat_set_current_directory(const char* path);

// Thread attribute lists (one attribute kind: the handle list, 4 bytes per
// handle). Sizing as on Windows: a NULL list or too small a size gives
// false with 122 and the size needed.
bool plat_initialize_proc_thread_attribute_list(plat_proc_attr_list* list, uint32_t count,
                                                uint32_t flags, size_t* size);
bool plat_update_proc_thread_attribute(plat_proc_attr_list* list, uint32_t flags,
                                       uintptr_t attribute, void* value, size_t size,
                                       void* previous, size_t* return_size);
void plat_delete_proc_thread_attribute_list(plat_proc_attr_list* list);
// For tests: makes plat_update_proc_thread_attribute fail with error, as a
// system that refuses the handle list would (0: accept it again).
void plat_proc_attribute_fail_with(uint32_t error);
typedef bool (*plat_initialize_attr_list_fn)(plat_proc_attr_list*, uint32_t, uint32_t, size_t*);
typedef bool (*plat_update_attr_fn)(plat_proc_attr_list*, uint32_t, uintptr_t, void*, size_t,
                                    void*, size_t*);
typedef void (*plat_delete_attr_list_fn)(plat_proc_attr_list*);

// Job objects. Limits: PLAT_JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE makes the
// handle's close kill the job's processes; breakaway is always allowed.
// Terminate ends every process of the job with the code: its members and
// every process they started, wherever it went.
plat_handle plat_job_create();
// For tests: makes plat_job_create fail with error (0: succeed again).
void plat_job_fail_creation(uint32_t error);
bool plat_job_set_limits(plat_handle job, uint32_t limit_flags);
// The process must still be suspended (before exec).
bool plat_job_assign(plat_handle job, plat_handle process);
bool plat_job_terminate(plat_handle job, uint32_t code);

// Modules that are always loaded ("KERNEL32.DLL", "ADVAPI32.DLL") and the
// functions they export by name: the thread attribute list functions, and
// the registry deletions "RegDeleteTreeA" and "RegDeleteKeyExA" (as
// plat_reg_delete_tree and plat_reg_delete_key; there is one view). A test can hide a function (hidden true) to make the
// lookup fail with PLAT_ERROR_PROC_NOT_FOUND (127); unknown modules give
// PLAT_ERROR_MOD_NOT_FOUND (126).
typedef struct plat_loaded_module* plat_module_handle;
plat_module_handle plat_get_module_handle(const char* name);
void* plat_get_proc_address(plat_module_handle module, const char* name);
void plat_hide_proc(const char* name, bool hidden);
