// Instance metadata collection of EC2, Azure and CloudStack hosts: every
// item of the cloud's profile fetched within one 120 s budget and turned
// into dictionary keys, the interfaces with their addresses, then the local
// adapter addresses, the containers and the address keys. Also the source
// members that the host metadata collection calls.
#include <cstring>
#include <ctime>
#include <string>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/cloud_priv.h"
#include "libqel/config.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/host.h"
#include "libqel/host_addr.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_sysinfo.h"

// The error handed to the log when the session or an item fails; local address collection can
// return its own code instead.
enum { WSAEINVAL = 10022 };

// One collection's state: the session, the lists and what was written.
struct collection {
  qel_socket* s;
  // The profile supplies the item paths, the identity flags, the host type and the extra header
  // that an EC2 token is written into.
  qel_cloud_profile* p;
  qel_dict::dict* d;
  // The single start time of the collection; every item's remaining time is counted from it.
  time_t start;
  qel_buffer addr_bufs[QEL_HOST_LIST_COUNT];
  // Bound to addr_bufs; addr_lists is a copy of it, so addresses added through addr_lists land in
  // these same buffers.
  qel_host_addr_lists lists;       // all eight
  qel_host_addr_lists addr_lists;  // the four address lists only
  qel_buffer networks, macs, accounts;
  // Whether a host-name key or ec2_instance_id was written. The name flags are passed negated to
  // qel_host_add_addresses, and a missing instance ID makes Azure fall back to the machine UUID.
  bool public_name, local_name, instance_id;
};

static bool fetch(collection* c, qel_buffer* out, bool identity, const char* fmt, const char* a = nullptr,
                  const char* b = nullptr) {
  // The answer always starts at data[0]; a and b fill the %s fields of the path format.
  out->length = 0;
  return qel_host_fetch_api_meta_item(c->s, &c->p->header, c->start, QEL_CLOUD_BUDGET_MS, c->p->type, out,
                                      identity, fmt, a, b);
}

static void add_line(qel_buffer* list, const char* text) {
  qel_buffer_append(list, (uint32_t)strlen(text), text);
  qel_buffer_append(list, 1, "\n");
}

// Every line of the answer as one address text, without prefix.
static void add_address_lines(collection* c, char* text) {
  char* save = nullptr;
  for (char* line = strtok_r(text, "\r\n", &save); line; line = strtok_r(nullptr, "\r\n", &save))
    qel_host_add_metadata_text_addr(line, nullptr, &c->addr_lists);
}

static void host_name_item(collection* c, const char* key, char* line, bool* found) {
  sockaddr_storage ss;
  // A line that parses as an IP address is not taken as a host name, and found stays false.
  if (!line || qel_host_ip_aton(line, &ss)) return;
  qel_dict_add_string(c->d, key, line);
  *found = true;
}

// Dispatches on the item index: 0 and 1 are host names, 2 to 6 use keys, 7 is accounts, 8 is
// networks, 9 is MACs, 10 to 13 are addresses and 14 is the resource group. Index 15 never reaches
// this function.
static void treat_item(collection* c, int index, char* text) {
  static const char* const keys[] = {nullptr, nullptr, "ec2_instance_id", "ec2_instance_type", "ec2_ami_id",
                                     "ec2_availability_zone", "ec2_region"};
  bool cloudstack = c->p->type == QEL_HOST_TYPE_CLOUDSTACK;
  if (index == 9) return qel_host_add_mac_text(text, &c->macs);
  if (index >= 10 && index <= 13) return qel_host_add_metadata_text_addr(text, nullptr, &c->addr_lists);
  // From index 2 on, a UUID-form first line is upper-cased before it is stored.
  char* line = qel_host_first_line(text, index >= 2);
  if (index == 0) return host_name_item(c, "public_hostname", line, &c->public_name);
  if (index == 1) return host_name_item(c, "local_hostname", line, &c->local_name);
  if (!line) return;
  if (index >= 2 && index <= 6) qel_dict_add_string(c->d, keys[index], line);
  if (index == 2) c->instance_id = true;
  // On CloudStack the same line is also stored as service_offering.
  if (index == 3 && cloudstack) qel_dict_add_string(c->d, "service_offering", line);
  if (index == 7) {
    add_line(&c->accounts, line);
    qel_dict_add_string(c->d, "ec2_account_id", line);
  }
  if (index == 8) add_line(&c->networks, line);
  // On CloudStack the index 8 line is also stored as cloud_id, besides the ec2_vpc list.
  if (index == 8 && cloudstack) qel_dict_add_string(c->d, "cloud_id", line);
  if (index == 14) qel_dict_add_string(c->d, "resource_group", line);
}

// The entries of a list answer: lines, one trailing "/" dropped, empty
// lines skipped; each entry is cut in place.
template <typename F>
static bool each_entry(char* text, F&& f) {
  char* save = nullptr;
  for (char* e = strtok_r(text, "\r\n", &save); e; e = strtok_r(nullptr, "\r\n", &save)) {
    size_t n = strlen(e);
    // For example, "eth0/" becomes "eth0", while a lone "/" is kept because of the n > 1 test. The
    // first false result from f stops the walk.
    if (n > 1 && e[n - 1] == '/') e[n - 1] = 0;
    if (*e && !f(e)) return false;
  }
  return true;
}

// The public and then the private address of each entry of the family.
static bool interface_addresses(collection* c, const char* iface, char* entries, const char* const paths[2]) {
  return each_entry(entries, [&](const char* entry) {
    // paths[0] is the public address and paths[1] the private one; each path is formatted with the
    // interface and then the entry. The first failed fetch ends every loop above it.
    for (int k = 0; k < 2; k++) {
      if (!paths[k]) continue;
      qel_buffer answer = {};
      bool ok = fetch(c, &answer, false, paths[k], iface, entry);
      if (ok) qel_host_add_metadata_text_addr((char*)answer.data, nullptr, &c->addr_lists);
      qel_buffer_free(&answer);
      if (!ok) return false;
    }
    return true;
  });
}

static bool treat_iface_item(collection* c, const char* iface, int index, char* text) {
  // Indexes 3 and 6 are entry lists for IPv4 and IPv6, and each entry is fetched again for its
  // addresses.
  if (index == 3) return interface_addresses(c, iface, text, c->p->ipv4_items);
  if (index == 6) return interface_addresses(c, iface, text, c->p->ipv6_items);
  if (index == 2) qel_host_add_mac_text(text, &c->macs);
  if (index == 4 || index == 5 || index == 7) add_address_lines(c, text);
  // Only indexes 0 and 1 carry a single line: index 0 goes to the networks and index 1 to the
  // accounts.
  char* line = index <= 1 ? qel_host_first_line(text, true) : nullptr;
  if (line) add_line(index == 0 ? &c->networks : &c->accounts, line);
  return true;
}

static bool interfaces(collection* c, char* list) {
  return each_entry(list, [&](const char* iface) {
    for (int i = 0; i < QEL_CLOUD_IFACE_ITEMS; i++) {
      // Each non-null interface item is formatted with the interface name, for example "eth0" from
      // the list answer.
      if (!c->p->iface_items[i]) continue;
      qel_buffer answer = {};
      bool ok = fetch(c, &answer, false, c->p->iface_items[i], iface) &&
                treat_iface_item(c, iface, i, (char*)answer.data);
      qel_buffer_free(&answer);
      if (!ok) return false;
    }
    return true;
  });
}

static bool items(collection* c) {
  for (int i = 0; i < QEL_CLOUD_ITEMS; i++) {
    if (!c->p->items[i]) continue;
    qel_buffer answer = {};
    bool ok = fetch(c, &answer, c->p->identity[i], "%s", c->p->items[i]);
    // Item 15 is the interface list and is walked in place of being stored.
    if (ok && i == 15) ok = interfaces(c, (char*)answer.data);
    else if (ok) treat_item(c, i, (char*)answer.data);
    qel_buffer_free(&answer);
    if (!ok) return false;
  }
  return true;
}

// EC2's identity document gives the region and the account.
static bool ec2_identity(collection* c) {
  qel_buffer answer = {};
  if (!fetch(c, &answer, false, "%s", "/latest/dynamic/instance-identity/document")) {
    qel_buffer_free(&answer);  // a failed fetch may have allocated it
    return false;
  }
  json_t* doc = qel_json_load((const char*)answer.data, true);
  std::string text;  // first lines only: an LF must not add a second account
  // Region and account come from the JSON document, in addition to what items 6 and 7 may already
  // have written.
  if (qel_container_member_line(doc, "region", &text))
    qel_dict_add_string(c->d, "ec2_region", text.c_str());
  if (qel_container_member_line(doc, "accountId", &text)) {
    add_line(&c->accounts, text.c_str());
    qel_dict_add_string(c->d, "ec2_account_id", text.c_str());
  }
  qel_json_release(&doc);
  qel_buffer_free(&answer);
  return true;
}

static uint32_t collect(collection* c) {
  // Order matters: the items and the EC2 identity first, then the local addresses, the containers
  // and the address keys, and the collected lines last.
  if (!items(c)) return WSAEINVAL;
  if (c->p->type == QEL_HOST_TYPE_AMAZON_EC2 && !ec2_identity(c)) return WSAEINVAL;
  // An Azure collection that wrote no instance ID stores the machine UUID under that key.
  const char* uuid = c->p->type == QEL_HOST_TYPE_MS_AZURE && !c->instance_id ? wnq_system_get_machine_uuid() : nullptr;
  if (uuid) qel_dict_add_string(c->d, "ec2_instance_id", uuid);
  uint32_t err = qel_host_collect_local_addrs(&c->lists);
  if (err) return err;
  const qel_host_sources* sources = qel_host_get_sources();
  // The container inventory hook is optional and is skipped when it is not set.
  if (sources->container_inventory) sources->container_inventory(c->d, &c->lists);
  qel_host_add_addresses(c->d, &c->lists, !c->public_name, !c->local_name);
  qel_dict_add_lines(c->d, "ec2_vpc", &c->networks, nullptr);
  qel_dict_add_lines(c->d, "macs", &c->macs, nullptr);
  qel_dict_add_lines(c->d, "account_ids", &c->accounts, nullptr);
  return 0;
}

bool fetch_api_metadata(const char* host, qel_cloud_profile* profile, qel_dict::dict* d) {
  const char* fn = "fetch_api_metadata";
  collection c = {};
  c.p = profile;
  c.d = d;
  c.start = time(nullptr);
  qel_host_addr_lists_bind(&c.lists, c.addr_bufs);
  c.addr_lists = c.lists;
  for (int i = QEL_HOST_PUBLIC_IPV4_NET; i <= QEL_HOST_LOCAL_IPV6_NET; i++) c.addr_lists.list[i] = nullptr;
  c.s = qel_host_open_metadata_session(host);
  // A session that cannot be opened counts as a failure; the dictionary is left as it is for the
  // caller to discard.
  uint32_t err = c.s ? collect(&c) : (uint32_t)WSAEINVAL;
  if (c.s) qel_socket_close(c.s, false);
  // The buffers are freed on every path, whether or not the collection succeeded.
  for (qel_buffer& b : c.addr_bufs) qel_buffer_free(&b);
  qel_buffer_free(&c.networks);
  qel_buffer_free(&c.macs);
  qel_buffer_free(&c.accounts);
  if (err) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00702", (int)err, true, "Could not extract API metadata");
    return false;
  }
  qel_log_write(fn, QEL_LOG_TRACE, "QEL00703", 0, false, "API metadata extracted successfully");
  return true;
}

// --- the host metadata sources

static bool fetch_api(const char* host, uint32_t host_type, qel_dict::dict* d) {
  qel_cloud_profile p;
  // The profile is built and freed for each call, so an EC2 token never outlives one collection.
  qel_host_init_cloud_profile(host_type, &p);
  bool ok = fetch_api_metadata(host, &p, d);
  qel_host_free_cloud_profile(&p);
  return ok;
}

static uint32_t cloudstack_candidates(sockaddr_storage** servers) {
  uint32_t count = 0;
  // A failed DHCP lookup gives 0 candidates, and *servers then stays NULL.
  return get_cloudstack_dhcp(&count, servers) ? count : 0;
}

static void cache_server(const sockaddr_storage* server) {
  // A NULL server forgets the cached CloudStack server.
  if (server) cache_cloudstack_dhcp(server);
  else qel_host_forget_cloudstack_dhcp();
}

void cloud_install_sources() {
  // The current sources are copied, so every member other than these three keeps its value.
  qel_host_sources sources = *qel_host_get_sources();
  sources.fetch_api = fetch_api;
  sources.cloudstack_candidates = cloudstack_candidates;
  sources.cache_cloudstack_server = cache_server;
  qel_host_set_sources(&sources);
}
