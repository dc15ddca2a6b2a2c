// Listing a CRI runtime's running containers: one session for the whole
// listing, each container inspected, each distinct image reference queried
// once, then images linked to their containers by reference and id.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libqel/cri_priv.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/grpc.h"
#include "libqel/json.h"
#include "libqel/log.h"
#include "libqel/socket.h"
#include "qel-proto/cri_api.pb.h"

namespace {

// Tried in order, and only the first match is removed. The longer prefix must come first:
// otherwise "docker.io/library/nginx" would become "library/nginx" instead of "nginx".
const char* const kImageNamePrefixes[] = {"docker.io/library/", "docker.io/"};

// The string of key in a dictionary value, or "" (sorted or not).
const std::string& dict_string(const qel_dict::dict& d, const char* key) {
  // A linear scan, so it works on unsorted dictionaries. The returned reference stays valid after
  // the call because it is either into d or into the static empty string.
  static const std::string empty;
  for (const auto& e : d.elem())
    if (e.key() == key && e.value().has_str()) return e.value().str();
  return empty;
}

bool compare_cri_container_ids(const runtime::v1::Container* a, const runtime::v1::Container* b) {
  return a->id() < b->id();
}

bool compare_image_refs(const qel_dict::value* a, const qel_dict::value* b) {
  return dict_string(a->dict(), "ref") < dict_string(b->dict(), "ref");
}

bool compare_image_ids(const qel_dict::value* a, const qel_dict::value* b) {
  return dict_string(a->dict(), "id") < dict_string(b->dict(), "id");
}

bool same_image_ids(const qel_dict::value& a, const qel_dict::value& b) {
  return dict_string(a.dict(), "id") == dict_string(b.dict(), "id");
}

// Only lowercase hexadecimal passes, so an id in uppercase is kept without the "sha256:" prefix.
bool is_hex64(const std::string& id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Tags or digests without the first matching registry prefix, sorted and
// without duplicates or empty names.
void add_image_names(const google::protobuf::RepeatedPtrField<std::string>& names, const char* key,
                     qel_dict::dict* d) {
  // The set removes duplicates and sorts. For example, ["docker.io/library/nginx:1", "nginx:1",
  // "quay.io/x:2"] gives ["nginx:1", "quay.io/x:2"]. A name equal to a prefix becomes empty and is
  // dropped.
  std::set<std::string> taken;
  for (const std::string& name : names) {
    std::string rest = name;
    for (const char* prefix : kImageNamePrefixes) {
      if (rest.compare(0, strlen(prefix), prefix) == 0) {
        rest.erase(0, strlen(prefix));
        break;
      }
    }
    if (!rest.empty()) taken.insert(rest);
  }
  if (taken.empty()) return;
  qel_dict::list* l = qel_dict_add_list(d, key);
  for (const std::string& t : taken) l->add_elem()->set_str(t);
}

void add_image_spec(cri_listing* l, const char* ref, const json_t* spec, qel_dict::dict* labels,
                    qel_dict::dict* d) {
  qel_json_value v;
  char created[QEL_CRI_TIME_SIZE];
  qel_json_kind kind = qel_json_get_member(&v, spec, "created");
  // An integer "created" is taken as nanoseconds and formatted; a nonempty string is copied
  // unchanged.
  if (kind == QEL_JSON_INTEGER && v.integer > 0 && qel_time_rfc3339(created, v.integer) == 0)
    qel_dict_add_string(d, "created", created);
  else if (kind == QEL_JSON_STRING && v.string.length)
    qel_dict_add_string(d, "created", v.string.text);
  if (qel_json_get_member(&v, spec, "author") == QEL_JSON_STRING && v.string.length)
    qel_dict_add_string(d, "author", v.string.text);
  // The inner lookup reads v.container before the call overwrites v, so reusing v is fine here.
  if (qel_json_get_member(&v, spec, "rootfs") == QEL_JSON_OBJECT &&
      qel_json_get_member(&v, v.container, "diff_ids") == QEL_JSON_ARRAY)
    add_json_string_list(v.container, "layers", false, d);
  // Without a config object, only created, author and layers are written.
  if (qel_json_get_member(&v, spec, "config") != QEL_JSON_OBJECT) {
    qel_log_write("get_cri_image_details", QEL_LOG_TRACE, "QEL02245", 0, false,
                  "No config info for image '%s'", ref);
    return;
  }
  const json_t* config = v.container;
  if (qel_json_get_member(&v, config, "Cmd") == QEL_JSON_ARRAY)
    add_json_string_list(v.container, "command", true, d);
  if (qel_json_get_member(&v, config, "Entrypoint") == QEL_JSON_ARRAY)
    add_json_string_list(v.container, "entry_point", true, d);
  // Image labels are typed by qel_dict_add_field into the caller's labels dictionary, after the
  // annotations already there.
  if (qel_json_get_member(&v, config, "Labels") == QEL_JSON_OBJECT)
    add_json_object_fields(&l->scratch, v.container, nullptr, labels);
}

void get_cri_image_details(cri_listing* l, const std::string& ref, qel_dict::dict* d) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QEL02239", 0, false, "Inspecting image '%s'", ref.c_str());
  runtime::v1::ImageStatusRequest req;
  runtime::v1::ImageStatusResponse resp;
  char method[QEL_GRPC_PATH_MAX + 1];
  cri_method_path(method, "/runtime.%s.ImageService/ImageStatus", l->api);
  req.mutable_image()->set_image(ref);
  req.set_verbose(true);
  // A failed call is not fatal: the empty reply makes the id fall back to the reference below.
  cri_call(l, method, req, &resp);  // a failed call leaves an empty reply
  const runtime::v1::Image& image = resp.image();
  // An empty id becomes the reference itself, and a bare 64-character lowercase hex id gets
  // "sha256:" in front. Any other id is kept as it is.
  std::string id = image.id().empty() ? ref : is_hex64(image.id()) ? "sha256:" + image.id() : image.id();
  qel_dict_add_string(d, "id", id.c_str());
  qel_dict_add_string(d, "ref", ref.c_str());
  add_image_names(image.repo_tags(), "repo_tags", d);
  add_image_names(image.repo_digests(), "repo_digests", d);
  // Typed like any field: a size within int32 becomes an integer, while a larger one such as
  // 3000000000 fits neither parser and is stored as a string.
  if (image.size() != 0) qel_dict_add_field("size", d, std::to_string(image.size()).c_str());
  qel_dict::dict labels;
  for (const auto& [key, value] : image.spec().annotations())
    if (!key.empty())
      qel_dict_add_field(("annotation." + key).c_str(), &labels,
                         qel_container_text_line(value.c_str()).c_str());
  auto info = resp.info().find("info");
  json_t* doc = info == resp.info().end() ? nullptr : qel_json_load(info->second.c_str(), false);
  qel_json_value v;
  if (qel_json_get_member(&v, doc, "imageSpec") == QEL_JSON_OBJECT)
    add_image_spec(l, ref.c_str(), v.container, &labels, d);
  else
    qel_log_write(__func__, QEL_LOG_TRACE, "QEL02244", 0, false, "No extended info for image '%s'",
                  ref.c_str());
  // "labels" is written only when annotations or config labels produced at least one entry.
  if (labels.elem_size()) *qel_dict_add_dict(d, "labels") = labels;
  qel_json_release(&doc);
}

// Dereferences the find result, so the key must exist and d must be sorted by key for
// qel_dict_find. Each caller checks or adds the key first.
qel_dict::value* find_mutable(const char* key, qel_dict::dict* d) {
  return const_cast<qel_dict::value*>(&qel_dict_find(key, d)->value());
}

// Finds the container's image by its reference, using a binary search over images sorted by "ref".
// It then replaces the reference in "image" with the image id and merges the image's labels into
// the container's. c must already be sorted by key for qel_dict_find.
void link_container(qel_dict::dict* c, const qel_dict::list* images) {
  const qel_dict::elem* image = qel_dict_find("image", c);
  if (!image || !image->value().has_str()) return;
  qel_dict::value probe;
  qel_dict_add_string(probe.mutable_dict(), "ref", image->value().str().c_str());
  const qel_dict::value* found = qel_dict_list_find_ref(&probe, images);
  if (!found) return;
  const qel_dict::elem* id = qel_dict_find("id", &found->dict());
  if (id && id->value().has_str()) find_mutable("image", c)->set_str(id->value().str());
  const qel_dict::elem* labels = qel_dict_find("labels", &found->dict());
  if (!labels || !labels->value().has_dict()) return;
  if (!qel_dict_find("labels", c)) {
    // An appended "labels" sits at the end, so the container is re-sorted to keep the binary
    // search in qel_dict_find and find_mutable working.
    qel_dict_add_dict(c, "labels");
    qel_dict_normalize(c, QEL_DICT_SORT, 0, 0);
  }
  // The merge is stable and keeps the first of each key, so a container label wins over an image
  // label with the same key.
  qel_dict_merge(&labels->value().dict(), find_mutable("labels", c)->mutable_dict());
}

// Each image id once, in ascending order.
void unique_image_ids(qel_dict::list* images) {
  auto* items = images->mutable_elem();
  // The stable sort leaves images with the same id in "ref" order. The backward walk deletes later
  // duplicates without shifting the ones still to be checked. For example, if refs "a" and "b"
  // both resolve to id X, "a" is kept.
  std::stable_sort(items->pointer_begin(), items->pointer_end(), compare_image_ids);
  for (int i = items->size() - 1; i > 0; i--)
    if (same_image_ids(items->Get(i), items->Get(i - 1))) items->DeleteSubrange(i, 1);
}

// Images are sorted by "ref" for the lookup, every container is linked, and only then are images
// deduplicated by id. Deduplicating earlier could delete the entry whose reference a container
// still needs to find.
void link_cri_container_images(qel_dict::dict* cm) {
  const qel_dict::elem* images = qel_dict_find("images", cm);
  const qel_dict::elem* containers = qel_dict_find("containers", cm);
  if (!images || !containers) return;
  // The lookup by reference is a binary search: the images in "ref" order.
  auto* by_ref = find_mutable("images", cm)->mutable_list()->mutable_elem();
  std::stable_sort(by_ref->pointer_begin(), by_ref->pointer_end(), compare_image_refs);
  qel_dict::list* list = find_mutable("containers", cm)->mutable_list();
  for (auto& c : *list->mutable_elem())
    if (c.has_dict()) link_container(c.mutable_dict(), &images->value().list());
  unique_image_ids(find_mutable("images", cm)->mutable_list());
}

bool list_containers(cri_listing* l, runtime::v1::ListContainersResponse* resp) {
  runtime::v1::ListContainersRequest req;
  char method[QEL_GRPC_PATH_MAX + 1];
  cri_method_path(method, "/runtime.%s.RuntimeService/ListContainers", l->api);
  // Asks only for running containers; container_status checks the state again for each one.
  req.mutable_filter()->mutable_state()->set_state(runtime::v1::CONTAINER_RUNNING);
  return cri_call(l, method, req, resp);
}

// The set gives one ImageStatus call per distinct reference, in sorted order. "images" is created
// only when there is at least one.
void add_images(cri_listing* l, const std::set<std::string>& refs) {
  qel_dict::list* images = nullptr;
  for (const std::string& ref : refs) {
    if (!images) images = qel_dict_add_list(cri_container_metadata(l), "images");
    get_cri_image_details(l, ref, images->add_elem()->mutable_dict());
  }
}

}  // namespace

int cri_list_running(cri_listing* l, const char* name, const char* version) {
  runtime::v1::ListContainersResponse resp;
  if (!list_containers(l, &resp)) return -1;
  std::vector<const runtime::v1::Container*> order;
  for (const auto& c : resp.containers()) order.push_back(&c);
  // Sorting by id makes the output order independent of the runtime's reply order.
  std::stable_sort(order.begin(), order.end(), compare_cri_container_ids);
  std::set<std::string> refs;
  int written = 0;
  for (const runtime::v1::Container* c : order) {
    if (!c->id().empty() && get_cri_container_details(l, c->id(), c->pod_sandbox_id(), c->image_ref())) {
      // Only references of containers actually written are queried.
      refs.insert(c->image_ref());
      written++;
    }
  }
  add_images(l, refs);
  // container_metadata exists only once a container was written, so runtime name and version
  // appear only with at least one container.
  if (l->container_metadata) {
    qel_dict_add_string(l->container_metadata, "runtime_name", name);
    qel_dict_add_string(l->container_metadata, "runtime_version", version);
    // Sorts the top level and every nested dictionary by key with duplicates dropped. This keyed
    // order is what qel_dict_find needs during the linking that follows.
    qel_dict_normalize(l->container_metadata, QEL_DICT_SORT, QEL_DICT_SORT | QEL_DICT_UNIQUE, 0);
    link_cri_container_images(l->container_metadata);
  }
  // scratch served every render_json in this listing and is released once the listing is done.
  qel_buffer_free(&l->scratch);
  return written;
}

int get_cri_containers_metadata(const char* name, const char* version, const qel_http_conn* conn,
                                const char* api, qel_dict::dict* metadata,
                                const qel_host_addr_lists* host_lists) {
  // Zero-initialised, so answer is null and every call goes to the session. The session is closed
  // whatever the listing returned.
  cri_listing l = {};
  l.api = api;
  l.metadata = metadata;
  l.host_lists = host_lists;
  l.session = cri_open_session(conn);
  if (!l.session) return -1;
  int written = cri_list_running(&l, name, version);
  qel_socket_close(l.session, false);
  return written;
}
