// The container inventory driver and its Docker side: a CRI runtime first,
// else `docker ps` and `docker inspect` with output templates whose records
// are split at control characters into "containers" and "images".
#include "libqel/docker.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libqel/command.h"
#include "libqel/cri.h"
#include "libqel/dict.h"
#include "libqel/docker_priv.h"
#include "libqel/ecs.h"
#include "libqel/host.h"
#include "libqel/host_addr.h"
#include "libqel/log.h"
#include "libqel/socket.h"
#include "libqel/windows/wnq_process.h"
#include "platform/plat_time.h"

namespace {

// Template pieces. Every member is looked up with index, so one that a
// daemon leaves out reads as empty instead of failing the whole inspect
// (the command line runs the template on the raw document with
// missingkey=error). Every text is printed quoted, so that no byte of it
// can pose as a separator; numbers, ports and addresses come from the
// daemon itself and are printed as they are.
#define AT(key) "{{with index . \"" key "\"}}"
#define END "{{end}}"
#define TEXT "{{printf \"%q\" .}}"
#define ITEMS "{{range .}}" TEXT FS "{{end}}"
#define PAIRS "{{range $k, $v := .}}{{printf \"%q\" $k}}" FS "{{printf \"%q\" $v}}" RS "{{end}}"
// "addr[/prefix]," when addr is there; a prefix of 0 is left out.
#define ADDR(addr, prefix)                                                  \
  "{{with .}}{{if index . \"" addr "\"}}{{index . \"" addr "\"}}" AT(prefix) \
  "{{if ne (print .) \"0\"}}/{{.}}{{end}}" END ",{{end}}{{end}}"
// "key/HostIp/HostPort," of the first binding of each published port;
// without published ports each exposed port as "key//,".
#define BINDING(member) "{{with $b}}{{with index . 0}}" AT(member) "{{.}}" END END END
#define PORTS                                                                \
  "{{$ports := \"\"}}" AT("NetworkSettings") AT("Ports") "{{$ports = .}}" END END \
  "{{with $ports}}{{range $p, $b := .}}{{$p}}/" BINDING("HostIp") "/" BINDING("HostPort") \
  ",{{end}}{{else}}" AT("Config") AT("ExposedPorts") "{{range $p, $e := .}}{{$p}}//,{{end}}" \
  END END END
#define ADDRESSES                                                            \
  AT("NetworkSettings")                                                      \
  AT("Networks") "{{range .}}" ADDR("IPAddress", "IPPrefixLen") "{{end}}" END  \
  ADDR("IPAddress", "IPPrefixLen")                                           \
  AT("Networks") "{{range .}}" ADDR("GlobalIPv6Address", "GlobalIPv6PrefixLen") "{{end}}" END \
  ADDR("GlobalIPv6Address", "GlobalIPv6PrefixLen")                           \
  ADDR("LinkLocalIPv6Address", "LinkLocalIPv6PrefixLen")                     \
  AT("SecondaryIPAddresses") "{{range .}}" ADDR("Addr", "PrefixLen") "{{end}}" END \
  AT("SecondaryIPv6Addresses") "{{range .}}" ADDR("Addr", "PrefixLen") "{{end}}" END END

const char kContainerTemplate[] =
    "--format="
    AT("State") AT("Pid") "{{.}}" END END US
    AT("Id") TEXT END US
    AT("Name") TEXT END US
    AT("Config") AT("Hostname") TEXT END END US
    AT("Created") TEXT END US
    AT("Image") TEXT END US
    AT("HostConfig") AT("NetworkMode") TEXT END END US
    AT("Path") TEXT FS END AT("Args") ITEMS END US
    AT("HostConfig") AT("SecurityOpt") ITEMS END END US
    PORTS US
    ADDRESSES US
    AT("Config") AT("Labels") PAIRS END END GS;

const char kImageTemplate[] =
    "--format="
    AT("Id") TEXT END US
    AT("Parent") TEXT END US
    AT("Created") TEXT END US
    AT("DockerVersion") TEXT END US
    AT("Author") TEXT END US
    AT("Size") "{{.}}" END US
    AT("Config") AT("Cmd") ITEMS END END US
    AT("Config") AT("Entrypoint") ITEMS END END US
    AT("RepoTags") ITEMS END US
    AT("RepoDigests") ITEMS END US
    AT("RootFS") AT("Layers") ITEMS END END US
    AT("Config") AT("Labels") PAIRS END END GS;

const docker_field_kind kContainerFields[DOCKER_RECORD_FIELDS] = {
    DOCKER_RAW,   DOCKER_TEXT,  DOCKER_TEXT, DOCKER_TEXT, DOCKER_TEXT, DOCKER_TEXT,
    DOCKER_TEXT,  DOCKER_ITEMS, DOCKER_ITEMS, DOCKER_RAW, DOCKER_RAW,  DOCKER_PAIRS};
const docker_field_kind kImageFields[DOCKER_RECORD_FIELDS] = {
    DOCKER_TEXT,  DOCKER_TEXT,  DOCKER_TEXT,  DOCKER_TEXT,  DOCKER_TEXT,  DOCKER_RAW,
    DOCKER_ITEMS, DOCKER_ITEMS, DOCKER_ITEMS, DOCKER_ITEMS, DOCKER_ITEMS, DOCKER_PAIRS};

const uint32_t kDockerTimeoutS = 30;

int run_docker_command(const docker_args& args, qel_buffer* out) {
  int64_t start = plat_perf_counter_ms();
  bool failed = false;
  int rc = qel_system_run_command_ex("docker", (int32_t) args.size(), args.data(), nullptr,
                                     kDockerTimeoutS, nullptr, out, nullptr, &failed);
  // The runner waits the whole limit before it ends a command there; a run
  // it failed sooner (it could not start, a transfer failed) was not cut.
  if (failed && plat_perf_counter_ms() - start >= (int64_t) kDockerTimeoutS * 1000)
    return DOCKER_CUT_SHORT;
  return rc;
}

docker_run_fn g_run_docker = run_docker_command;

// Runs "docker" (found through the search path) with args; the exit code.
// The output is NUL-terminated on return.
int run_docker(const docker_args& args, qel_buffer* out) {
  int rc = g_run_docker(args, out);
  qel_buffer_append(out, 1, "");
  return rc;
}

// Inspect output ends at the last complete record: output cut at the
// runner's capture limit must not yield a partial container or image.
void drop_partial_record(qel_buffer* out) {
  uint32_t end = out->length ? out->length - 1 : 0;  // before the NUL
  while (end > 0 && out->data[end - 1] != (uint8_t) GS[0]) end--;
  out->data[end] = '\0';
}

// The next record of the output: its leading LF dropped; NULL at the end
// or at an empty record.
char* next_record(char* text, char** pos) {
  char* r = qel_container_next_token(text, pos, GS[0]);
  if (r && *r == '\n') r++;
  return r && *r ? r : nullptr;
}

// Appends a list of items under key unless there are none; log(item) for
// each.
template <typename Log>
qel_dict::list* add_items(qel_dict::dict* d, const char* key, const std::vector<char*>& items,
                          Log log) {
  if (items.empty()) return nullptr;
  qel_dict::list* l = qel_dict_add_list(d, key);
  for (char* item : items) {
    log(item);
    l->add_elem()->set_str(item);
  }
  return l;
}

// The debug line of one list item: function, identifier, text with '%s'.
#define ITEM_LOG(func, id, text) \
  [&](const char* item) { qel_log_write(func, QEL_LOG_DEBUG, id, 0, false, text, item); }

void sort_unique(qel_dict::list* l) {
  if (l) qel_dict_list_normalize(l, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0, 0);
}

long decimal_or_zero(const char* text) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  return end == text || *end || v < INT32_MIN || v > INT32_MAX ? 0 : v;
}

void add_port_entry(qel_dict::list* ports, char* entry) {
  static const char* const keys[] = {"container_port", "protocol", "external_ip", "external_port"};
  qel_log_write("get_docker_containers_metadata", QEL_LOG_DEBUG, "QEL02218", 0, false,
                "Add port mapping '%s'", entry);
  qel_dict::dict* m = ports->add_elem()->mutable_dict();
  char* pos = nullptr;
  char* part = qel_container_next_token(entry, &pos, '/');
  for (int i = 0; i < 4 && part && *part; i++) {
    qel_dict_add_field(keys[i], m, part);
    part = qel_container_next_token(nullptr, &pos, '/');
  }
}

void add_ports(qel_dict::dict* c, char* field, qel_container_labels* state) {
  if (!*field) return;
  state->port_mapping = false;
  qel_dict::list* ports = qel_dict_add_list(c, "port_mapping");
  char* pos = nullptr;
  for (char* e = qel_container_next_token(field, &pos, ','); e;
       e = qel_container_next_token(nullptr, &pos, ','))
    if (*e) add_port_entry(ports, e);
  sort_unique(ports);
}

// Addresses "addr[/prefix]," into the container's four lists (no prefix)
// and the caller's eight lists (with it); true when there was any.
bool add_addresses(char* field, const qel_host_addr_lists* own, const qel_host_addr_lists* lists) {
  bool any = false;
  char* pos = nullptr;
  for (char* e = qel_container_next_token(field, &pos, ','); e;
       e = qel_container_next_token(nullptr, &pos, ',')) {
    if (!*e) continue;
    qel_log_write("get_docker_containers_metadata", QEL_LOG_DEBUG, "QEL02219", 0, false,
                  "Add docker IP address '%s'", e);
    char* slash = strchr(e, '/');
    const char* prefix = nullptr;
    if (slash) {
      *slash = '\0';
      prefix = slash + 1;
      if (char* second = strchr(slash + 1, '/')) *second = '\0';
    }
    qel_host_add_metadata_text_addr(e, nullptr, own);
    qel_host_add_metadata_text_addr(e, prefix, lists);
    any = true;
  }
  return any;
}

// The image of a container among the images to inspect, added when new.
// An id that would read as an option is never passed on.
void note_image(const char* image, std::vector<std::string>* images) {
  if (!*image || *image == '-') return;
  for (const std::string& known : *images) {
    if (known == image) {
      qel_log_write("get_docker_containers_metadata", QEL_LOG_TRACE, "QEL02214", 0, false,
                    "Old image '%s' found", image);
      return;
    }
  }
  qel_log_write("get_docker_containers_metadata", QEL_LOG_TRACE, "QEL02215", 0, false,
                "Adding new image '%s'", image);
  images->push_back(image);
}

void add_container_labels(qel_dict::dict* c, const docker_record& rec, qel_container_labels* state) {
  qel_log_write("get_docker_containers_metadata", QEL_LOG_DEBUG, "QEL02220", 0, false, "labels:");
  for (const auto& [k, v] : rec.pairs[11]) add_container_label(k, v, c, state);
}

struct addr_set {
  qel_buffer bufs[4];
  qel_host_addr_lists lists;
};

void add_container_record(const docker_record& rec, qel_dict::list* containers,
                          std::vector<std::string>* images, const qel_host_addr_lists* lists) {
  static const char* const keys[] = {"id", "name", "local_hostname", "created", "image",
                                     "network_mode"};
  const char* func = "get_docker_containers_metadata";
  char* const* f = rec.field;
  qel_dict::dict* c = containers->add_elem()->mutable_dict();
  qel_container_labels state;
  qel_container_labels_begin(&state, QEL_ORCH_DOCKER);
  addr_set own = {};
  for (int i = 0; i < 4; i++) own.lists.list[i] = &own.bufs[i];
  for (int i = 0; i < 6; i++) qel_dict_add_field(keys[i], c, f[1 + i]);
  note_image(f[5], images);
  int32_t pid = (int32_t) decimal_or_zero(f[0]);
  qel_log_write(func, QEL_LOG_DEBUG, "QEL02213", 0, false, "    INT  'pid': %d", pid);
  qel_dict_add_int(c, "pid", pid);
  add_items(c, "command", rec.items[7], ITEM_LOG(func, "QEL02216", "Add docker command arg '%s'"));
  sort_unique(add_items(c, "security_opt", rec.items[8],
                        ITEM_LOG(func, "QEL02217", "Add docker SecurityOpt '%s'")));
  add_ports(c, f[9], &state);
  bool has_addrs = add_addresses(f[10], &own.lists, lists);
  bool labels = !rec.pairs[11].empty();
  if (labels) add_container_labels(c, rec, &state);
  qel_container_set_orchestrator_type(labels ? state.kind : (uint32_t) QEL_ORCH_DOCKER, c);
  if (has_addrs) qel_host_add_addresses(c, &own.lists, false, false);
  for (auto& b : own.bufs) qel_buffer_free(&b);
  qel_log_write(func, QEL_LOG_DEBUG, "QEL02221", 0, false, "%s", "");
}

// Gives each complete record of an inspect run's output to fn, parsed; a
// record holding a text that is not quoted is left out whole. The number
// of records printed. Frees the output.
template <typename Fn>
size_t for_each_record(qel_buffer& out, const docker_field_kind* kinds, const char* func, Fn fn) {
  char* pos = nullptr;
  docker_record rec;
  size_t printed = 0;
  for (char* r = next_record((char*) out.data, &pos); r; r = next_record(nullptr, &pos)) {
    printed++;
    if (docker_parse_record(r, kinds, &rec)) fn(rec);
    else qel_log_write(func, QEL_LOG_WARNING, "QEL02258", 0, false, "Malformed docker record: IGNORED");
  }
  qel_buffer_free(&out);
  return printed;
}

// The characters an argument takes on the command line, its blank and
// quotes included.
size_t command_line_length(const char* arg, bool first, std::vector<char>* scratch) {
  // Quoting at most doubles a text, besides its blank, quotes and NUL.
  size_t need = 2 * strlen(arg) + 4;
  if (need > WNQ_CMDLINE_SIZE) need = WNQ_CMDLINE_SIZE;
  if (scratch->size() < need) scratch->resize(need);
  int n = append_quoted_arg(arg, scratch->size(), scratch->data(), first);
  return n < 0 ? (size_t) WNQ_CMDLINE_SIZE : (size_t) n;
}

// Names per inspect run once a run was cut short at the time limit: on a
// loaded host a run of this size ends well inside the limit (hundreds of
// names in one run have taken longer), and a run that is cut short costs
// only its own names. Until then one run takes every name that fits the
// command line: each run costs a process and its keeper.
const size_t kInspectRetryNames = 64;

// What the inventory learnt of this host's docker, kept for every later
// inspect: the most names one run takes. SIZE_MAX (the command line is
// the only limit) until a run is cut short at the time limit, then
// kInspectRetryNames for as long as the process runs. Moved only by
// inspect_in_runs; docker_forget_host restores it.
std::atomic<size_t> g_inspect_most{SIZE_MAX};

// The arguments of the run from names[*next] on: fixed (the arguments
// before the names), then at most most names that fit the command-line
// limit, in their order; *next moves past them.
docker_args next_run(const docker_args& fixed, const std::vector<const char*>& names, size_t* next,
                     size_t most) {
  static thread_local std::vector<char> scratch;  // kept: no allocation per inspect
  size_t used = command_line_length("docker", true, &scratch);
  for (const char* a : fixed) used += command_line_length(a, false, &scratch);
  const size_t limit = WNQ_CMDLINE_SIZE - 1;
  docker_args args = fixed;
  do {
    used += command_line_length(names[*next], false, &scratch);
    args.push_back(names[(*next)++]);
  } while (*next < names.size() && args.size() - fixed.size() < most &&
           used + command_line_length(names[*next], false, &scratch) <= limit);
  return args;
}

// Moves the names of names[first, end) whose record was not printed, in
// their order, to the end of that range; the index of the first of them.
size_t requeue_unprinted(std::vector<const char*>* names, size_t first, size_t end,
                         const std::set<std::string>& printed) {
  size_t back = end;
  for (size_t i = end; i-- > first;)
    if (!printed.count((*names)[i])) (*names)[--back] = (*names)[i];
  return back;
}

// The trace line of a run that failed and is not inspected again: the
// records it printed are kept.
void log_failed_run(const char* func, int rc, size_t names, size_t records) {
  if (rc == DOCKER_CUT_SHORT)
    qel_log_write(func, QEL_LOG_TRACE, "QEL02259", 0, false,
                  "docker inspect of %u names cut short at the time limit, keeping the %u records "
                  "it printed", (unsigned) names, (unsigned) records);
  else
    qel_log_write(func, QEL_LOG_TRACE, "QEL02259", 0, false,
                  "docker inspect exit status 0x%x, keeping the %u records it printed", (unsigned) rc,
                  (unsigned) records);
}

// What one inspect is of: the arguments before the names, the record
// layout, the field that holds the object's id (the name it was asked
// by), and the error line of an inspect that failed.
struct inspect_kind {
  docker_args fixed;
  const docker_field_kind* kinds;
  int id_field;
  const char* func;
  const char* fail_id;
  const char* fail_text;
};

// The inspect of names, each record to fn: runs of "docker" as long as the
// command line and what was learnt of the host allow. A run cut short at
// the time limit keeps the records it printed; when it was longer than
// kInspectRetryNames, its other names go again in runs of that size, here
// and in every later inspect. A run that failed otherwise keeps its
// records too (a container that went away since `docker ps` fails it).
// The inspect failed, logged once at error level, when names were lost to
// a short run cut short or no run printed a record and one failed; false
// when no run succeeded or printed.
template <typename Fn>
bool inspect_in_runs(const inspect_kind& k, const std::vector<std::string>& names, Fn fn) {
  std::vector<const char*> todo;
  for (const std::string& n : names) todo.push_back(n.c_str());
  bool ok = false, failed = false, lost = false;
  size_t next = 0;
  while (next < todo.size()) {
    size_t first = next;
    docker_args args = next_run(k.fixed, todo, &next, g_inspect_most.load());
    qel_buffer out = {};
    int rc = run_docker(args, &out);
    drop_partial_record(&out);
    bool cut = rc == DOCKER_CUT_SHORT;
    std::set<std::string> printed;
    size_t records = for_each_record(out, k.kinds, k.func, [&](const docker_record& rec) {
      if (cut) printed.insert(rec.field[k.id_field]);
      fn(rec);
    });
    if (rc == 0 || records) ok = true;
    if (cut && next - first > kInspectRetryNames) {
      g_inspect_most = kInspectRetryNames;
      size_t again = requeue_unprinted(&todo, first, next, printed);
      qel_log_write(k.func, QEL_LOG_TRACE, "QEL02261", 0, false,
                    "docker inspect of %u names cut short at the time limit after %u records, "
                    "inspecting the other %u again in runs of %u", (unsigned) (next - first),
                    (unsigned) records, (unsigned) (next - again), (unsigned) kInspectRetryNames);
      next = again;
    } else if (rc != 0) {
      lost = lost || cut;
      failed = true;
      log_failed_run(k.func, rc, next - first, records);
    }
  }
  if (lost || (failed && !ok))
    qel_log_write(k.func, QEL_LOG_ERROR, k.fail_id, 0, false, "%s", k.fail_text);
  return ok;
}

void get_docker_containers_metadata(const std::vector<std::string>& ids,
                                    std::vector<std::string>* images, qel_dict::dict* cm,
                                    const qel_host_addr_lists* lists) {
  const char* func = "get_docker_containers_metadata";
  // Built in place, on the record's own allocator; taken back when every
  // run failed.
  qel_dict::list& containers = *qel_dict_add_list(cm, "containers");
  const inspect_kind kind = {{"--log-level=fatal", "inspect", kContainerTemplate}, kContainerFields,
                             1, func, "QEL02211", "Unable to get docker container info"};
  bool ok = inspect_in_runs(kind, ids, [&](const docker_record& rec) {
    if (rec.count == 0 || decimal_or_zero(rec.field[0]) == 0) {
      qel_log_write(func, QEL_LOG_DEBUG, "QEL02212", 0, false, "Container is no longer running");
      return;
    }
    add_container_record(rec, &containers, images, lists);
  });
  if (!ok) {
    cm->mutable_elem()->RemoveLast();
    return;
  }
  qel_dict_list_normalize(&containers, QEL_DICT_SORT, 0, 0);
}

void add_image_record(const docker_record& rec, qel_dict::list* images) {
  static const char* const keys[] = {"id", "parent", "created", "docker_version", "author", "size"};
  const char* func = "get_docker_images_metadata";
  qel_dict::dict* d = images->add_elem()->mutable_dict();
  for (int i = 0; i < 6; i++) qel_dict_add_field(keys[i], d, rec.field[i]);
  add_items(d, "command", rec.items[6], ITEM_LOG(func, "QEL02223", "Add docker command arg '%s'"));
  add_items(d, "entry_point", rec.items[7], ITEM_LOG(func, "QEL02224", "Add docker entry_point '%s'"));
  sort_unique(
      add_items(d, "repo_tags", rec.items[8], ITEM_LOG(func, "QEL02225", "Add docker RepoTag '%s'")));
  sort_unique(add_items(d, "repo_digests", rec.items[9],
                        ITEM_LOG(func, "QEL02226", "Add docker RepoDigest '%s'")));
  add_items(d, "layers", rec.items[10], ITEM_LOG(func, "QEL02227", "Add docker Layer '%s'"));
  if (rec.count >= DOCKER_RECORD_FIELDS) {
    qel_log_write(func, QEL_LOG_DEBUG, "QEL02228", 0, false, "Image labels:");
    qel_dict::dict* labels = qel_dict_add_dict(d, "labels");
    for (const auto& [k, v] : rec.pairs[11])
      qel_dict_add_field(k, labels, qel_container_text_line(v).c_str());
  }
  qel_log_write(func, QEL_LOG_DEBUG, "QEL02229", 0, false, "%s", "");
}

void get_docker_images_metadata(const std::vector<std::string>& images, qel_dict::dict* cm) {
  if (images.empty()) return;
  qel_dict::list* list = qel_dict_add_list(cm, "images");
  const inspect_kind kind = {{"--log-level=fatal", "inspect", kImageTemplate}, kImageFields, 0,
                             __func__, "QEL02222", "Unable to get docker image info"};
  if (!inspect_in_runs(kind, images, [&](const docker_record& rec) { add_image_record(rec, list); })) {
    cm->mutable_elem()->RemoveLast();
    return;
  }
  qel_dict_list_normalize(list, QEL_DICT_SORT, 0, 0);
}

// The running containers' ids from `docker ps`; false when Docker is not
// there.
bool docker_container_ids(std::vector<std::string>* ids) {
  const char* func = "qel_container_get_local_metadata";
  qel_buffer out = {};
  int rc = run_docker({"--log-level=fatal", "ps", "-q", "--no-trunc"}, &out);
  if (rc != 0) {
    qel_log_write(func, QEL_LOG_TRACE, "QEL02207", 0, false, "docker not found, exit status 0x%x",
                  (unsigned) rc);
    qel_buffer_free(&out);
    return false;
  }
  const char* p = (const char*) out.data;
  const char* end = p + out.length - 1;  // before the NUL
  while (p < end) {
    size_t len = (size_t) (end - p);
    if (!qel_container_first_line(&p, &len)) break;
    std::string id(p, len);
    p += len;
    if (id[0] == '-') continue;  // never an id; it would read as an option
    qel_log_write(func, QEL_LOG_TRACE, "QEL02206", 0, false, "Docker Container '%s' found.",
                  id.c_str());
    ids->push_back(id);
  }
  qel_buffer_free(&out);
  return true;
}

// At most two attempts at the CRI runtime; true when it gave the inventory.
// A runtime that reports no running container does not: a Docker daemon on
// the same host keeps its containers out of the runtime's CRI view.
bool cri_inventory(qel_dict::dict* metadata, const qel_host_addr_lists* lists) {
  qel_host_addr_lists four = *lists;
  for (int i = 4; i < QEL_HOST_LIST_COUNT; i++) four.list[i] = nullptr;
  for (int attempt = 0; attempt < 2; attempt++) {
    char name[QEL_CRI_TEXT];
    char version[QEL_CRI_TEXT];
    qel_http_conn conn;
    const char* api = nullptr;
    if (!qel_container_has_cri_api(name, version, &conn, &api)) return false;
    int written = get_cri_containers_metadata(name, version, &conn, api, metadata, &four);
    if (written > 0) return true;
    if (written == 0) {
      qel_log_write("qel_container_get_local_metadata", QEL_LOG_TRACE, "QEL02260", 0, false,
                    "CRI runtime '%s' has no running containers, trying docker", name);
      return false;
    }
    qel_log_write("qel_container_get_local_metadata", QEL_LOG_WARNING, "QEL02240", 0, false,
                  "CRI API detected but gRPC failed");
    qel_container_reset_cri_api();
  }
  return false;
}

}  // namespace

void qel_container_get_local_metadata(qel_dict::dict* metadata, const qel_host_addr_lists* lists) {
  if (cri_inventory(metadata, lists)) return;
  std::vector<std::string> ids;
  if (!docker_container_ids(&ids) || ids.empty()) return;
  qel_dict::dict* cm = qel_dict_add_dict(metadata, "container_metadata");
  std::vector<std::string> images;  // distinct image ids, first seen first
  get_docker_containers_metadata(ids, &images, cm, lists);
  get_docker_images_metadata(images, cm);
  qel_dict_add_string(cm, "runtime_name", "docker");
  qel_dict_normalize(cm, QEL_DICT_SORT, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0);
}

void docker_set_runner(docker_run_fn fn) { g_run_docker = fn ? fn : run_docker_command; }

void docker_forget_host() { g_inspect_most = SIZE_MAX; }

void qel_container_install_sources() {
  qel_host_sources sources = *qel_host_get_sources();
  sources.container_inventory = qel_container_get_local_metadata;
  sources.fetch_ecs = qel_container_fetch_ecs_task_metadata;
  qel_host_set_sources(&sources);
}
