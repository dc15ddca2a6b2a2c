/*
 * Runs plat_helper with its stdin and stdout wired to pipes; finish() closes the parent's ends,
 * which lets a helper waiting for input end, then reaps it and maps its status.
 */
#include "tests/unit/support/helper_child.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/unit/support/test_root.h"

extern char** environ;

namespace qx_test {

helper_child spawn_helper(std::vector<std::string> args) {
  std::string path = helper_path("plat_helper");
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  helper_child c;
  int to[2], from[2];
  // On pipe failure the child is returned with pid -1, which finish() treats as not started.
  if (pipe2(to, O_CLOEXEC) != 0) return c;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 onto 0 and 1 clears close-on-exec there, so only these ends reach the helper.
  posix_spawn_file_actions_adddup2(&fa, to[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the helper's ends so a closed pipe gives EOF to the other side.
  close(to[0]);
  close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

int finish(helper_child& c) {
  if (c.in >= 0) close(c.in);
  if (c.out >= 0) close(c.out);
  c.in = c.out = -1;
  if (c.pid < 0) return -1;
  int status = 0;
  while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.pid = -1;
  // A signal maps to 128 plus its number, e.g. SIGKILL 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_helper(std::vector<std::string> args) {
  helper_child c = spawn_helper(std::move(args));
  return finish(c);
}

std::string read_line(int fd) {
  std::string s;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
  return s;
}

}  // namespace qx_test
