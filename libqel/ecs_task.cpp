// The ECS task document as host metadata: the task's identity keys, its
// containers and images as a "container_metadata" inventory, and the task's
// addresses, host names and MAC addresses.
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libqel/cloud.h"
#include "libqel/config.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/ecs.h"
#include "libqel/ecs_priv.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/socket.h"

namespace {

// Error code collect returns when the task document could not be fetched or parsed; the caller
// only logs it.
const uint32_t kInvalidArgument = 10022;

// What the whole task collects across its containers.
struct ecs_task {
  qel_dict::dict* metadata;
  // The "container_metadata" dictionary stays null until a container or image needs it, so a task
  // with neither adds no such key.
  qel_dict::dict* cm;
  qel_dict::list* containers;
  // Keyed by ImageID. The map and set keep ids and names sorted and without duplicates, so two
  // containers of one image yield one entry holding both names.
  std::map<std::string, std::set<std::string>> images;  // image id: its names
  // Storage bound into lists by qel_host_addr_lists_bind. It is zeroed before binding and freed by
  // the caller whatever collect returns.
  qel_buffer bufs[QEL_HOST_LIST_COUNT];
  qel_host_addr_lists lists;
  qel_buffer macs;
  // public_name and local_name are set once the task-level host name is stored, so the first
  // network that has one wins. Collect passes their negations when writing the task addresses.
  bool public_name;
  bool local_name;
};

// Returns false, leaving out untouched, when qel_container_first_line rejects the text. Otherwise
// out holds only the span it narrowed text and len to.
bool first_line_text(const char* text, size_t len, std::string* out) {
  if (!qel_container_first_line(&text, &len)) return false;
  out->assign(text, len);
  return true;
}

// Used to drop DNS name fields that hold a bare address instead of a name.
bool is_ip(const std::string& text) {
  struct sockaddr_storage ss;
  return qel_host_ip_aton(text.c_str(), &ss);
}

// Empty pieces are kept so that field positions stay fixed: "a::b" gives "a", "", "b"; a trailing
// separator gives a trailing empty piece; "" gives one empty piece.
std::vector<std::string> split_keep_empty(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1)
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// arn:partition:service:region:account:task/... (pieces 4, 5, then 7 or
// the part of 6 after its first "/").
void add_task_arn(const std::string& arn, qel_dict::dict* d) {
  // For "arn:p:ecs:r:1:task/c/t" the six pieces give region "r", account "1" and instance id "c/t"
  // (after the first slash). "arn:p:ecs:r:1:task:x" has seven pieces and gives "x".
  std::vector<std::string> p = split_keep_empty(arn, ':');
  // Fewer than four pieces add nothing; exactly four add only the region. A sixth piece without a
  // slash adds no instance id.
  if (p.size() < 4) return;
  qel_dict_add_string(d, "ec2_region", p[3].c_str());
  if (p.size() < 5) return;
  qel_dict_add_list(d, "account_ids")->add_elem()->set_str(p[4]);
  qel_dict_add_string(d, "ec2_account_id", p[4].c_str());
  if (p.size() >= 7) {
    qel_dict_add_string(d, "ec2_instance_id", p[6].c_str());
  } else if (p.size() == 6) {
    size_t slash = p[5].find('/');
    if (slash != std::string::npos)
      qel_dict_add_string(d, "ec2_instance_id", p[5].substr(slash + 1).c_str());
  }
}

void add_task_keys(const json_t* doc, qel_dict::dict* d) {
  std::string text;
  if (qel_container_member_line(doc, "TaskARN", &text)) add_task_arn(text, d);
  // Family and Revision become, for example, "web:3", whether Revision is text or an integer. Any
  // other Revision leaves the family alone.
  if (qel_container_member_line(doc, "Family", &text)) {
    qel_json_value v;
    std::string revision;
    if (qel_container_member_line(doc, "Revision", &revision)) text += ":" + revision;
    else if (qel_json_get_member(&v, doc, "Revision") == QEL_JSON_INTEGER)
      text += ":" + std::to_string(v.integer);
    qel_dict_add_string(d, "ec2_ami_id", text.c_str());
  }
  // A missing LaunchType counts as "fargate". The value is lowercased either way, so "FARGATE" is
  // stored as "fargate".
  if (!qel_container_member_line(doc, "LaunchType", &text)) text = "fargate";
  for (char& c : text) c = (char) tolower((unsigned char) c);
  qel_dict_add_string(d, "ec2_instance_type", text.c_str());
  if (qel_container_member_line(doc, "AvailabilityZone", &text))
    qel_dict_add_string(d, "ec2_availability_zone", text.c_str());
}

// A label value as text: booleans, integers, reals and first lines.
bool label_text(const json_t* value, std::string* out) {
  qel_json_value v;
  char num[512];
  switch (qel_json_get_value(&v, value)) {
    case QEL_JSON_BOOLEAN: *out = v.boolean ? "true" : "false"; return true;
    case QEL_JSON_INTEGER: *out = std::to_string(v.integer); return true;
    // %lf prints six decimals, so 1.5 becomes "1.500000".
    case QEL_JSON_REAL:
      qel_snprintf(num, sizeof(num), "%lf", v.real);
      *out = num;
      return true;
    // Strings keep only their first line; null, arrays and objects give no label.
    case QEL_JSON_STRING: return first_line_text(v.string.text, v.string.length, out);
    default: return false;
  }
}

void add_labels(const json_t* labels, qel_dict::dict* c, qel_container_labels* state) {
  qel_json_members walk = qel_json_members_of(labels);
  qel_json_value v;
  const char* name = nullptr;
  // Each member's value is looked up again by name. Labels with empty names, unconvertible values
  // or empty text are skipped. State carries across all labels of one container.
  while (qel_json_next_member(&walk, &v, &name) != QEL_JSON_NONE) {
    std::string text;
    if (!*name || !label_text(json_object_get(labels, name), &text) || text.empty()) continue;
    add_container_label(name, text.c_str(), c, state);
  }
}

void add_address_list(const json_t* net, const char* name, const qel_host_addr_lists* own,
                      ecs_task* t) {
  qel_json_value list;
  if (qel_json_get_member(&list, net, name) != QEL_JSON_ARRAY) return;
  for (size_t i = 0, n = qel_json_size(list.container); i < n; i++) {
    qel_json_value v;
    std::string ip;
    if (qel_json_get_element(&v, list.container, i, nullptr) != QEL_JSON_STRING ||
        !first_line_text(v.string.text, v.string.length, &ip))
      continue;
    // Each address goes both to the container's own lists and to the task-wide lists. Entries that
    // are not strings, or that give no first line, are skipped.
    qel_host_add_metadata_text_addr(ip.c_str(), nullptr, own);
    qel_host_add_metadata_text_addr(ip.c_str(), nullptr, &t->lists);
  }
}

void add_networks(const json_t* nets, qel_dict::dict* c, ecs_task* t) {
  // Per-call lists on the stack, freed at the end, so one container's addresses are not written
  // under another.
  qel_buffer own_bufs[4] = {};
  qel_host_addr_lists own = {};
  for (int i = 0; i < 4; i++) own.list[i] = &own_bufs[i];
  bool mode_found = false, local_found = false;
  for (size_t i = 0, n = qel_json_size(nets); i < n; i++) {
    qel_json_value v;
    if (qel_json_get_element(&v, nets, i, nullptr) != QEL_JSON_OBJECT) continue;
    const json_t* net = v.container;
    std::string text;
    if (!mode_found && qel_container_member_line(net, "NetworkMode", &text)) {
      qel_dict_add_string(c, "network_mode", text.c_str());
      mode_found = true;
    }
    // The public host name is task-wide: the first non-address name found in any container's
    // networks is kept.
    if (!t->public_name && qel_container_member_line(net, "PublicDNSName", &text) && !is_ip(text)) {
      qel_dict_add_string(t->metadata, "public_hostname", text.c_str());
      t->public_name = true;
    }
    // The first private name sets the container's local_hostname, and also the task's if none is
    // set yet.
    if (qel_container_member_line(net, "PrivateDNSName", &text) && !is_ip(text)) {
      if (!local_found) qel_dict_add_string(c, "local_hostname", text.c_str());
      if (!t->local_name) qel_dict_add_string(t->metadata, "local_hostname", text.c_str());
      local_found = t->local_name = true;
    }
    add_address_list(net, "IPv4Addresses", &own, t);
    add_address_list(net, "IPv6Addresses", &own, t);
    if (qel_container_member_line(net, "MACAddress", &text)) qel_host_add_mac_text(text.c_str(), &t->macs);
  }
  // Both flags are false here, unlike the task-level call in collect, which derives them from
  // whether a host name was found.
  qel_host_add_addresses(c, &own, false, false);
  for (auto& b : own_bufs) qel_buffer_free(&b);
}

void add_container(const json_t* obj, const std::string& id, const std::string& image,
                   ecs_task* t) {
  // Created lazily, so a task without usable containers gets no empty dictionary or list.
  if (!t->cm) t->cm = qel_dict_add_dict(t->metadata, "container_metadata");
  if (!t->containers) t->containers = qel_dict_add_list(t->cm, "containers");
  qel_dict::dict* c = t->containers->add_elem()->mutable_dict();
  qel_container_labels state;
  qel_container_labels_begin(&state, QEL_ORCH_ECS);
  std::string text;
  qel_dict_add_string(c, "id", id.c_str());
  if (qel_container_member_line(obj, "DockerName", &text)) qel_dict_add_string(c, "name", text.c_str());
  if (qel_container_member_line(obj, "CreatedAt", &text)) qel_dict_add_string(c, "created", text.c_str());
  // The image entry is made even without an "Image" member. Every kept ImageID therefore reaches
  // the images list, possibly without repo_tags.
  std::set<std::string>& names = t->images[image];
  if (qel_container_member_line(obj, "Image", &text)) names.insert(text);
  qel_dict_add_string(c, "image", image.c_str());
  qel_json_value v;
  // state.kind is read only after every label has passed through state.
  if (qel_json_get_member(&v, obj, "Labels") == QEL_JSON_OBJECT) add_labels(v.container, c, &state);
  qel_container_set_orchestrator_type(state.kind, c);
  if (qel_json_get_member(&v, obj, "Networks") == QEL_JSON_ARRAY) add_networks(v.container, c, t);
}

void add_containers(const json_t* doc, ecs_task* t) {
  qel_json_value list;
  if (qel_json_get_member(&list, doc, "Containers") != QEL_JSON_ARRAY) return;
  for (size_t i = 0, n = qel_json_size(list.container); i < n; i++) {
    qel_json_value v;
    std::string id, image;
    if (qel_json_get_element(&v, list.container, i, nullptr) != QEL_JSON_OBJECT) continue;
    // A container lacking DockerId or ImageID is skipped entirely. The list is sorted once, after
    // all containers are added.
    if (qel_container_member_line(v.container, "DockerId", &id) && qel_container_member_line(v.container, "ImageID", &image))
      add_container(v.container, id, image, t);
  }
  if (t->containers) qel_dict_list_normalize(t->containers, QEL_DICT_SORT, 0, 0);
}

void add_images(ecs_task* t) {
  if (t->images.empty()) return;
  if (!t->cm) t->cm = qel_dict_add_dict(t->metadata, "container_metadata");
  qel_dict::list* images = qel_dict_add_list(t->cm, "images");
  for (const auto& [id, names] : t->images) {
    qel_dict::dict* d = images->add_elem()->mutable_dict();
    qel_dict_add_string(d, "id", id.c_str());
    if (names.empty()) continue;
    qel_dict::list* tags = qel_dict_add_list(d, "repo_tags");
    for (const std::string& name : names) tags->add_elem()->set_str(name);
  }
  qel_dict_list_normalize(images, QEL_DICT_SORT, 0, 0);
}

// The task document, parsed; NULL when it could not be had.
json_t* fetch_task_document(time_t start) {
  qel_http_conn conn;
  // Returns false when no Fargate endpoint is known; that case is already logged.
  if (!qel_container_get_ecs_task_meta_conn(&conn)) return nullptr;
  qel_socket* s = qel_socket_connect_ex(&conn, false, false, qel_cfg && qel_cfg->debug_http ? 1 : 0);
  if (!s) return nullptr;
  qel_buffer header = {};
  qel_buffer body = {};
  json_t* doc = nullptr;
  if (qel_host_fetch_api_meta_item(s, &header, start, ECS_TASK_TIMEOUT_MS, QEL_HOST_TYPE_AMAZON_ECS,
                                   &body, false, "%s", conn.path_prefix))
    doc = qel_json_load((const char*) body.data, true);
  qel_buffer_free(&body);
  // The body and socket are released on both paths; the returned document is the caller's to
  // release.
  qel_socket_close(s, false);
  return doc;
}

uint32_t collect(ecs_task* t) {
  json_t* doc = fetch_task_document(time(nullptr));
  if (!doc) return kInvalidArgument;
  // Keys and containers are read from the document, which is released before images are added from
  // the map's own strings.
  add_task_keys(doc, t->metadata);
  add_containers(doc, t);
  qel_json_release(&doc);
  add_images(t);
  // runtime_name and normalising apply only when some container or image created the dictionary.
  if (t->cm) {
    qel_dict_add_string(t->cm, "runtime_name", "fargate");
    qel_dict_normalize(t->cm, QEL_DICT_SORT, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0);
  }
  // Local addresses join the document's addresses in the same lists. A failure here skips the
  // addresses and macs, but the keys above stay in metadata.
  uint32_t err = qel_host_collect_local_addrs(&t->lists);
  if (err) return err;
  qel_host_add_addresses(t->metadata, &t->lists, !t->public_name, !t->local_name);
  qel_dict_add_lines(t->metadata, "macs", &t->macs, nullptr);
  return 0;
}

}  // namespace

bool qel_container_fetch_ecs_task_metadata(qel_dict::dict* metadata) {
  // Fields are set one by one; bufs is zeroed before it is bound into lists.
  ecs_task t;
  t.metadata = metadata;
  t.cm = nullptr;
  t.containers = nullptr;
  memset(t.bufs, 0, sizeof(t.bufs));
  t.macs = {};
  t.public_name = t.local_name = false;
  qel_host_addr_lists_bind(&t.lists, t.bufs);
  uint32_t err = collect(&t);
  for (auto& b : t.bufs) qel_buffer_free(&b);
  qel_buffer_free(&t.macs);
  if (err) {
    // err is either kInvalidArgument or the code from the local address collection.
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL02205", (int) err, true,
                  "Could not extract ECS task metadata");
    return false;
  }
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL02204", 0, false,
                "ECS task metadata extracted successfully");
  return true;
}
