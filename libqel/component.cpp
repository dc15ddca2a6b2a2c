// Component commands and versions. A command line is split like a shell
// would, without any expansion but the component's own variables: a
// backslash takes the next character literally, quotes group, blanks
// separate, and "&" introduces a substitution whose value is never parsed
// again. The exit code then maps to success, reboot or failure.
#include "libqel/component.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/command.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/log_ring.h"
#include "libqel/path.h"
#include "libqel/windows/wnq_file.h"
#include "platform/plat_folders.h"
#include "qel-proto/component_proto.piqi.pb.h"

// The command line for log lines: the word after "--key" masked. One pass:
// the text between masked words is copied once.
std::string qel_proto_loggable_command(const std::string& line) {
  // Finds each "--key" followed by a blank, tab or "=", skips those separators and puts "****" in
  // place of the word up to the next blank. Everything before that word is kept, so "run --key=abc
  // -v" becomes "run --key=**** -v", while "--keyfile x" is left alone.
  std::string out;
  out.reserve(line.size());
  const char* text = line.c_str();
  size_t copied = 0;
  for (size_t at = 0; (at = line.find("--key", at)) != std::string::npos;) {
    size_t start = at + 5;
    // A match at the very end of the line, or one followed by more letters, is not a key option,
    // so the search resumes just past it.
    if (start >= line.size() || (text[start] != ' ' && text[start] != '\t' && text[start] != '=')) {
      at = start;
      continue;
    }
    start += strspn(text + start, " \t=");
    size_t end = start + strcspn(text + start, " \t");
    out.append(text + copied, start - copied);
    out += "****";
    copied = at = end;
  }
  out.append(text + copied, line.size() - copied);
  return out;
}

// ---- splitting ----

struct split_state {
  const char* line;
  size_t len;
  size_t pending;  // start of literal text not yet added
  // The token being built is always the last one; a blank outside quotes pushes a new empty one.
  std::vector<std::string>* tokens;
  // close_at is the first "}" at or after any position from close_from up
  // to it (len when there is none): each stretch is searched once.
  size_t close_from, close_at;
  std::string shown;  // the masked line for log lines, made at the first
  bool have_shown;
};

// A cached answer holds for any from between close_from and close_at, because no "}" lies in that
// stretch before close_at; any other from searches again. The initial close_from 1 and close_at 0
// match no position, so the first call always searches.
static size_t next_close(split_state* s, size_t from) {
  if (from < s->close_from || from > s->close_at) {
    const char* close = (const char*)memchr(s->line + from, '}', s->len - from);
    s->close_from = from;
    s->close_at = close ? (size_t)(close - s->line) : s->len;
  }
  return s->close_at;
}

// The masked line, cut to what a log line can hold: every problem of a
// line logs it, so none may cost the whole line again.
static int shown_length(split_state* s) {
  // Made at the first problem only, so a line that logs nothing never pays for the masking.
  if (!s->have_shown) {
    s->shown = qel_proto_loggable_command(s->line);
    s->have_shown = true;
  }
  // The length goes to "%.*s", so a log line shows at most LOG_RECORD_MAX bytes of the masked
  // line.
  return (int)(s->shown.size() < LOG_RECORD_MAX ? s->shown.size() : LOG_RECORD_MAX);
}

// Adds the pending text up to `upto` and then value to the current token
// (creating the first token when there is something to add).
static void append(split_state* s, size_t upto, const std::string& value) {
  std::string text(s->line + s->pending, upto - s->pending);
  text += value;
  // Empty leading text creates no token, so a line made only of empty substitutions can end with
  // no tokens at all.
  if (s->tokens->empty() && !text.empty()) s->tokens->push_back("");
  if (!s->tokens->empty()) s->tokens->back() += text;
}

// The value of the first defined name of the ';'-separated list.
static bool first_defined(const std::string& names, std::string* found) {
  // The "<=" lets the name after the last ";" be read, and empty names between ";;" are skipped. A
  // value counts only when its count is above 0 and below the buffer size; "A;B" with only B set
  // gives B's value.
  for (size_t at = 0; at <= names.size();) {
    size_t semi = names.find(';', at);
    std::string name = names.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    char value[32768];
    uint32_t n = name.empty() ? 0 : plat_env_get(name.c_str(), value, sizeof value);
    if (n > 0 && n < sizeof value) return *found = value, true;
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  return false;
}

// An "&" at j: returns where the search goes on.
static size_t substitute(split_state* s, size_t j, const char* dir, const component_proto::component_info& info,
                         bool* version_target) {
  const char* line = s->line;
  // c is '\0' when the "&" is the last character. next by default skips the "&" and its letter.
  char c = j + 1 < s->len ? line[j + 1] : '\0';
  std::string value;
  size_t next = j + 2;
  if (c == 'n') value = info.name();
  else if (c == 'v') value = info.version();
  else if (c == 'f') value = info.file().name();
  else if (c == 'p') {
    // "&p" joins dir and the file name, or gives the bare file name when there is no dir; the
    // joined copy is freed once it is in value.
    char* p = dir ? qel_path_join(dir, info.file().name().c_str()) : qel_xstrdup(info.file().name().c_str());
    value = p;
    qel_xfree(p);
  } else if (c == '{') {
    // "&{names}" runs to the first "}". Without one, pending stays before the "&", so the "&" and
    // what follows are copied as literal text.
    size_t close = next_close(s, j + 2);
    if (close == s->len) {
      int n = shown_length(s);
      qel_log_write("qel_proto_run_command", QEL_LOG_WARNING, "QEL01219", 0, false,
                    "Invalid variable reference in command line '%.*s'", n, s->shown.c_str());
      return j + 1;  // the "&" stays as text
    }
    std::string names(line + j + 2, close - j - 2);
    // An undefined list is logged at trace level and substitutes nothing, so the reference
    // vanishes from the token.
    if (!first_defined(names, &value)) {
      int n = shown_length(s);
      qel_log_write("qel_proto_run_command", QEL_LOG_TRACE, "QEL01218", 0, false,
                    "Undefined variable(s) '%s' in command line '%.*s'", names.c_str(), n, s->shown.c_str());
    }
    next = close + 1;
  } else {
    // For "&i" and unknown letters, the text before the "&" is added and the "&" itself is
    // dropped.
    append(s, j, "");
    s->pending = j + 1;
    // "&i" marks a version target only before any token exists. Both characters are dropped and
    // the next word becomes tokens[0], so "&i app.exe" yields the single token "app.exe".
    if (c == 'i' && s->tokens->empty()) {
      *version_target = true;
      s->pending = j + 2;
      return j + 2;
    }
    // A final "&" has no character to keep: it stays and the line ends.
    int n = shown_length(s);
    qel_log_write("qel_proto_run_command", QEL_LOG_WARNING, "QEL01220", 0, false,
                  "Unknown substitution parameter '&%.*s' in command line '%.*s'", c ? 1 : 0, &c, n,
                  s->shown.c_str());
    // For any other letter, pending stays at j+1, so the letter is kept as text: "&x" becomes "x".
    if (!c) s->pending = j;
    return c ? j + 2 : s->len;
  }
  // Moving pending past the substitution means its value is added as it stands, never split on
  // blanks or scanned for quotes or "&".
  append(s, j, value);
  s->pending = next;
  return next;
}

void qel_proto_split_command(const char* dir, const char* line, const component_proto::component_info& info,
                             std::vector<std::string>* tokens, bool* version_target) {
  split_state s{line, strlen(line), 0, tokens, 1, 0, std::string(), false};  // nothing searched yet
  tokens->clear();
  *version_target = false;
  bool in_single = false, in_double = false;
  // Leading blanks are skipped. A line of blanks only starts at 0, so its blanks push one empty
  // token, which the last step removes.
  s.pending = strspn(line, " \t");
  if (s.pending == s.len) s.pending = 0;
  for (size_t pos = s.pending; pos < s.len;) {
    size_t j = pos + strcspn(line + pos, "\\\"'& \t");
    // When no special character remains, the rest is added by the final append.
    if (j >= s.len) break;
    char c = line[j];
    if (c == '\\') {
      append(&s, j, "");
      // The character after a backslash starts the pending text and is stepped over, so even a
      // quote, a blank or an "&" is kept. A trailing backslash is dropped.
      s.pending = j + 1 < s.len ? j + 1 : s.len;
      pos = j + 2;
    } else if ((c == '"' && !in_single) || (c == '\'' && !in_double)) {
      append(&s, j, "");
      (c == '"' ? in_double : in_single) = !(c == '"' ? in_double : in_single);
      s.pending = pos = j + 1;
    } else if ((c == ' ' || c == '\t') && !in_single && !in_double) {
      append(&s, j, "");
      // A run of blanks outside quotes closes the token and opens exactly one new empty token.
      tokens->push_back("");
      s.pending = pos = j + strspn(line + j, " \t");
    } else if (c == '&') {
      pos = substitute(&s, j, dir, info, version_target);
    } else {
      // pending does not move here, so these characters stay in the token.
      pos = j + 1;  // a quote or blank inside the other quotes
    }
  }
  // pending never exceeds len; after a trailing backslash it already equals len and nothing is
  // left to add.
  append(&s, s.len > s.pending ? s.len : s.pending, "");
  // A trailing blank leaves behind the empty token it pushed. Removing it keeps "cmd a " at two
  // tokens.
  if (!tokens->empty() && tokens->back().empty() && s.len && (line[s.len - 1] == ' ' || line[s.len - 1] == '\t'))
    tokens->pop_back();
}

// ---- running ----

int qel_proto_command_result(const component_proto::component_command& cmd, bool ran, int32_t exit_code) {
  if (!ran) return QEL_COMMAND_FAILURE;
  // Codes compare as unsigned 32-bit values, so an exit code of -1 matches a listed 4294967295.
  // Success is checked first, so a code that is in both lists counts as success.
  for (uint32_t code : cmd.success_codes())
    if (code == (uint32_t)exit_code) return QEL_COMMAND_SUCCESS;
  for (uint32_t code : cmd.reboot_codes())
    if (code == (uint32_t)exit_code) return QEL_COMMAND_REBOOT;
  return QEL_COMMAND_FAILURE;
}

static int run_version_target(const std::string& file, int32_t* exit_code, qel_buffer* output) {
  qel_log_write("qel_proto_run_command", QEL_LOG_DEBUG, "QEL01222", 0, false, "Version target file: '%s'",
                file.c_str());
  char version[WNQ_VERSION_SIZE];
  bool ok = wnq_system_get_prod_version(file.c_str(), version);
  // On success the version text goes to output and the exit code is 0; otherwise the exit code is
  // 1.
  if (ok && output) qel_buffer_append(output, (uint32_t)strlen(version), version);
  *exit_code = ok ? 0 : 1;
  return ok ? QEL_COMMAND_SUCCESS : QEL_COMMAND_FAILURE;
}

int qel_proto_run_command(const char* dir, int32_t* exit_code, const component_proto::component_command& cmd,
                          const component_proto::component_info& info, qel_buffer* output, qel_buffer* error,
                          uint32_t timeout_s) {
  // -1 remains the exit code when the line splits to nothing.
  int32_t code = -1;
  int result = QEL_COMMAND_FAILURE;
  std::string shown = qel_proto_loggable_command(cmd.command_line());
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01217", 0, false, "Preparing command line '%s'", shown.c_str());
  std::vector<std::string> tokens;
  bool version_target = false;
  qel_proto_split_command(dir, cmd.command_line().c_str(), info, &tokens, &version_target);
  if (tokens.empty()) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01221", 0, false, "Cannot execute an empty command '%s'", shown.c_str());
  } else if (version_target) {
    // For a version target only tokens[0] is used; any further tokens are ignored.
    result = run_version_target(tokens[0], &code, output);
  } else {
    qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01223", 0, false, "Command line arguments: '%s'", tokens[0].c_str());
    std::vector<const char*> argv;
    // tokens[0] is the program, so argv starts at tokens[1]. The pointers stay valid because
    // tokens is not changed after the split.
    for (size_t i = 1; i < tokens.size(); i++) {
      // "****" is logged for the word after a "--key" token and for a whole "--key=value" token.
      bool secret = tokens[i - 1] == "--key" || tokens[i].compare(0, 6, "--key=") == 0;
      qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01224", 0, false, "argv[%u] = '%s'", (unsigned)i,
                    secret ? "****" : tokens[i].c_str());
      argv.push_back(tokens[i].c_str());
    }
    // Absent or empty input leaves a NULL buffer, so the command gets NUL as its standard input.
    qel_buffer input{};
    if (cmd.has_input() && !cmd.input().empty())
      qel_buffer_append(&input, (uint32_t)cmd.input().size(), cmd.input().data());
    bool failed = false;
    code = qel_system_run_command_ex(tokens[0].c_str(), (int32_t)argv.size(), argv.data(), dir, timeout_s,
                                     input.length ? &input : nullptr, output, error, &failed);
    qel_buffer_free(&input);
    // failed, not the -1 code, decides a runner failure, so a command that itself exits with -1 is
    // still looked up in the code lists.
    result = qel_proto_command_result(cmd, !failed, code);
  }
  if (exit_code) *exit_code = code;
  return result;
}

// ---- installed version of an executable ----

static const char* const k_families[] = {"tarvo", "kelmo", "pryse", "ondra", "fisk"};

// Only names starting with "master" are widened. The mode name follows, then the five family names
// with "-remote" in remote mode or "-agent" otherwise, so "master" in agent mode gives seven
// names.
static std::vector<std::string> program_names(const char* name) {
  std::vector<std::string> names = {name};
  if (strncmp(name, "master", 6) != 0) return names;
  uint32_t mode = qel_cfg ? qel_cfg->mode : 0;
  names.push_back(mode == QEL_MODE_AGENT ? "agent" : mode == QEL_MODE_LOCAL ? "local"
                  : mode == QEL_MODE_REMOTE ? "remote" : "unknown");
  for (const char* f : k_families) names.push_back(std::string(f) + (mode == QEL_MODE_REMOTE ? "-remote" : "-agent"));
  return names;
}

// The first line whose first word is "version" gives its second word.
static bool parse_version(const qel_buffer& out, char* version) {
  const char* p = (const char*)out.data;
  const char* end = p + out.length;
  while (p < end) {
    const char* eol = (const char*)memchr(p, '\n', (size_t)(end - p));
    const char* line_end = eol ? eol : end;
    const char* w = p;
    while (w < line_end && (*w == ' ' || *w == '\t')) w++;
    const char* w_end = w;
    while (w_end < line_end && *w_end != ' ' && *w_end != '\t') w_end++;
    const char* v = w_end;
    while (v < line_end && (*v == ' ' || *v == '\t')) v++;
    const char* v_end = v;
    while (v_end < line_end && *v_end != ' ' && *v_end != '\t') v_end++;
    // The first word must be "version" in any case, and a second word must follow. "Version 1.2.3
    // (build)" gives "1.2.3", cut to QEL_EXE_VERSION_SIZE - 1 bytes.
    if (w_end - w == 7 && strncasecmp(w, "version", 7) == 0 && v_end > v) {
      size_t n = (size_t)(v_end - v) < QEL_EXE_VERSION_SIZE - 1 ? (size_t)(v_end - v) : QEL_EXE_VERSION_SIZE - 1;
      memcpy(version, v, n);
      version[n] = '\0';
      return true;
    }
    // After the last line this steps past end, which stops the loop.
    p = line_end + 1;
  }
  return false;
}

static bool can_open(const char* path, int* err) {
  FILE* f = fopen(path, "rb");
  *err = f ? 0 : errno;
  if (f) fclose(f);
  return f != nullptr;
}

// Runs one existing candidate: 1 found (version set), 0 failed, -1 the
// file vanished meanwhile (try the next).
static int ask_candidate(const char* path, const char* name, char* version) {
  qel_buffer out{};
  const char* args[] = {"version"};
  // Runs the candidate with the single argument "version", no time limit and no input, and
  // discards its error stream.
  int32_t code = qel_system_run_command_timed(path, 1, args, nullptr, 0, nullptr, &out, nullptr);
  int result = 0;
  if (code != 0) {
    qel_log_write("qel_proto_get_exe_version", QEL_LOG_WARNING, "QEL01215", 0, false,
                  "Unable to determine exe '%s' version, exit status 0x%x", path, (unsigned)code);
    int err;
    // A non-zero code, including a runner failure, moves on to the next candidate only when the
    // file can no longer be opened.
    result = can_open(path, &err) ? 0 : -1;
  } else if (parse_version(out, version)) {
    result = 1;
  } else {
    qel_log_write("qel_proto_get_exe_version", QEL_LOG_WARNING, "QEL01225", 0, false,
                  "Version info not found in the output of '%s'", path);
  }
  qel_buffer_free(&out);
  if (result == 0)
    qel_log_write("qel_proto_get_exe_version", QEL_LOG_WARNING, "QEL01216", 0, false,
                  "Unable to find version for program '%s'", name);
  return result;
}

bool qel_proto_get_exe_version(const char* name, char* version) {
  // Cleared first, so a run in which no candidate file exists returns "".
  version[0] = '\0';
  const char* dir = qel_cfg && qel_cfg->base_dirs[0] ? qel_cfg->base_dirs[0] : "";
  bool ran = false;
  // The suffix loop is the outer one: every name is tried with ".updated" before any name with
  // ".current", and then with no suffix.
  for (const char* suffix : {".updated", ".current", ""}) {
    for (const std::string& prog : program_names(name)) {
      std::string file = "qx-" + prog + ".exe" + suffix;
      char* path = qel_path_join(dir, file.c_str());
      // A candidate whose path is too long is not opened under a cut name.
      bool too_long = strlen(path) > QEL_PATH_MAX - 1;
      int err = too_long ? ENAMETOOLONG : 0;
      int r = -1;
      if (too_long || !can_open(path, &err)) {
        // A missing file or folder is expected and logs at trace level; any other open error warns
        // with its error number.
        bool absent = err == ENOENT || err == ENOTDIR;
        qel_log_write(__func__, absent ? QEL_LOG_TRACE : QEL_LOG_WARNING, "QEL01214", absent ? 0 : err, false,
                      "File '%s' is not installed", path);
      } else {
        ran = true;
        r = ask_candidate(path, name, version);
      }
      qel_xfree(path);
      // 1 or 0 ends the search with that answer; -1 (absent or vanished) moves on to the next
      // candidate.
      if (r >= 0) return r == 1;
    }
  }
  if (ran)
    qel_log_write(__func__, QEL_LOG_WARNING, "QEL01216", 0, false, "Unable to find version for program '%s'", name);
  // True with "" only when no candidate existed at all; a run that found no version gives false.
  return !ran;
}

// ---- version comparison ----

static uint32_t read_number(const char* s, const char** end) {
  char* e;
  unsigned long long v = strtoull(s, &e, 10);
  *end = e;
  // With no digits, strtoull reads 0 and leaves end at s; values above 32 bits saturate at
  // 0xFFFFFFFF.
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)v;
}

static bool is_separator(char c) { return ispunct((unsigned char)c) || isspace((unsigned char)c); }

static const char* skip_version_separators(const char* s) {
  while (*s && is_separator(*s)) s++;
  return s;
}

int qel_proto_compare_versions(const char* a, const char* b, int depth, bool epochs) {
  if (!*a) return *b ? 1 : 3;
  if (!*b) return 0;
  if (depth > 2) return 3;
  const char *a_end, *b_end;
  uint32_t x = read_number(a, &a_end), y = read_number(b, &b_end);
  // When either side has an "N:" epoch, only the text after its ":" is compared with the other
  // side as a whole. The epoch numbers themselves are not compared, so "1:2.5" against "2.4"
  // compares "2.5" with "2.4" and gives 0.
  if (epochs && (*a_end == ':' || *b_end == ':')) {
    const char* a_rest = *a_end == ':' ? skip_version_separators(a_end + 1) : a;
    const char* b_rest = *b_end == ':' ? skip_version_separators(b_end + 1) : b;
    return qel_proto_compare_versions(a_rest, b_rest, depth, false);
  }
  // A number followed by a letter, as in "1a", or a part with no number at all makes the pair not
  // comparable.
  if ((*a_end && !is_separator(*a_end)) || (*b_end && !is_separator(*b_end))) return 3;
  // For "1.2.10" against "1.2.9", the 1s and 2s match, then 10 > 9 gives 0.
  if (x != y) return x > y ? 0 : 1;
  // When a runs out first, as in "1.2" against "1.2.1", the next call sees an empty a and gives 1.
  return qel_proto_compare_versions(skip_version_separators(a_end), skip_version_separators(b_end), depth + 1, false);
}
