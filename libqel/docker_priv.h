// Shared by docker.cpp and docker_record.cpp, and by the fuzz target and the
// bench that answer docker from memory; not part of the library's surface:
// the record layout of the Docker inspect templates, and how docker is run.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

struct qel_buffer;

// Record layout of the templates: fields end at US, list items at FS, a
// label pair is key FS value RS, a record ends at GS (Docker adds an LF).
#define US "\x1f"
#define FS "\x1c"
#define RS "\x1e"
#define GS "\x1d"

enum { DOCKER_RECORD_FIELDS = 12 };

// How a template prints a field: as it is (numbers, port and address
// lists of the daemon's own), one quoted text, quoted items each followed
// by FS, or quoted key FS quoted value RS pairs.
enum docker_field_kind { DOCKER_RAW, DOCKER_TEXT, DOCKER_ITEMS, DOCKER_PAIRS };

// One record cut into its fields, texts unquoted in place. Fields that
// are missing read as "" with no items or pairs.
struct docker_record {
  int count;  // fields present
  char* field[DOCKER_RECORD_FIELDS];
  std::vector<char*> items[DOCKER_RECORD_FIELDS];
  std::vector<std::pair<char*, char*>> pairs[DOCKER_RECORD_FIELDS];
};

// Cuts record (changed in place) into fields of the given kinds; false
// when a text in it is not a quoted text (the record must be left out).
bool docker_parse_record(char* record, const docker_field_kind* kinds, docker_record* out);

// The arguments of one run of "docker", after the program name.
typedef std::vector<const char*> docker_args;
// The answer for a run that was ended at the time limit; out holds what
// it printed until then.
enum : int { DOCKER_CUT_SHORT = INT32_MIN };
// How the inventory runs "docker": output captured into out, which is
// empty on entry; returns the exit code, DOCKER_CUT_SHORT, or -1 when it
// could not run. NULL: the command runner (the default); fuzzing answers
// from memory.
typedef int (*docker_run_fn)(const docker_args& args, qel_buffer* out);
void docker_set_runner(docker_run_fn fn);
// Forgets what the inventory learnt of the host's docker (how many names
// one inspect run may take), as a process that just started knows it.
void docker_forget_host();
