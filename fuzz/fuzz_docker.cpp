// Docker output: the container inventory as the host metadata collection
// runs it, with "docker" answered from memory: each run of it prints the
// next piece of the input (the container list, the container records, the
// image records); a run past the pieces fails. The answer reaches the
// inventory as the command runner delivers it (CR LF read as LF), and the
// arguments are quoted into a command line as process creation quotes
// them (a line past the limit fails the run, as creation does). No process
// is started: the runner and process creation have their own tests, and
// what they deliver does not depend on the bytes fuzzed here.
#include <string>
#include <vector>

#include "fuzz/support/fuzz_env.h"
#include "libqel/buffer.h"
#include "libqel/docker_priv.h"
#include "libqel/windows/wnq_process.h"

static std::vector<std::string> g_pieces;
static size_t g_run;

// The text-mode pipe's reading: CR LF arrives as LF.
static void append_text_mode(qel_buffer* out, const std::string& text) {
  qel_buffer_reserve(out, out->length + (uint32_t)text.size());
  for (size_t i = 0; i < text.size(); i++) {
    bool cr_lf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (!cr_lf) out->data[out->length++] = (uint8_t)text[i];
  }
}

static int answer(const docker_args& args, qel_buffer* out) {
  static std::vector<char> line(WNQ_CMDLINE_SIZE);
  int used = append_quoted_arg("docker", line.size(), line.data(), true);
  for (const char* a : args) {
    int n = append_quoted_arg(a, line.size() - (size_t)used, line.data() + used, false);
    if (n < 0) return -1;  // too long a command line: process creation fails
    used += n;
  }
  size_t run = g_run++;
  if (run >= 3 || run >= g_pieces.size()) return 1;
  append_text_mode(out, g_pieces[run]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  docker_set_runner(answer);
  g_pieces = qx_fuzz::pieces(data, size);
  g_run = 0;
  qx_fuzz::run_inventory();
  return 0;
}
