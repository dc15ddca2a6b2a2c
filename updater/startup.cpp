// The updater's product and controller service, its updates folder, and the
// test that keeps names from the controller inside the folders they name.
#include "updater/startup.h"

#include <cstdlib>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/config.h"
#include "libqel/log.h"
#include "libqel/path.h"

struct product_service {
  char product[8];
  char service[16];
};

// Sorted by product name (byte order) for the binary search.
static const product_service product_service_table[] = {
    {"fisk", "pindrel"},   {"kelmo", "halvern"}, {"ondra", "morwick"},
    {"pryse", "gossmere"}, {"tarvo", "siltwell"},
};

static int compare_product(const void* key, const void* row) {
  return strcmp((const char*) key, ((const product_service*) row)->product);
}

const char* updater_service_for_product(const char* product) {
  const void* hit = bsearch(product, product_service_table,
                            sizeof product_service_table / sizeof product_service_table[0],
                            sizeof product_service_table[0], compare_product);
  return hit ? ((const product_service*) hit)->service : "qxharvest";
}

// The text behind the leading number of an "-i" argument, or NULL when
// nothing follows the number.
static const char* product_of_index(const char* arg) {
  char* rest = nullptr;
  strtoul(arg, &rest, 10);
  return *rest ? rest : nullptr;
}

static const char* installed_family(const char* exe) {
  char* file = nullptr;
  qel_path_split(exe, nullptr, &file);
  const char* word = file && strstr(file, "-remote") ? "remote" : "agent";
  qel_xfree(file);
  const char* family = qel_config_find_installed_family(exe, word);
  return family ? family : "unified";
}

const char* detect_product(int argc, char** argv) {
  // The last argument is never an option: nothing follows it.
  for (int i = argc - 2; i >= 1; i--) {
    if (strcmp(argv[i], "-i") != 0 && strcmp(argv[i], "--instance-index") != 0) continue;
    const char* product = product_of_index(argv[i + 1]);
    if (product) return product;
  }
  return installed_family(argc > 0 ? argv[0] : "");
}

static char updates_dir[QEL_PATH_MAX];
static bool updates_dir_ok;

bool updater_set_updates_dir(const char* base_dir) {
  updates_dir_ok = qel_path_join_to(updates_dir, sizeof updates_dir, base_dir, "updates");
  if (!updates_dir_ok)
    qel_log_write(__func__, QEL_LOG_ERROR, "QUP00032", 0, false,
                  "Updates folder under '%s' does not fit a path", base_dir ? base_dir : "");
  return updates_dir_ok;
}

const char* updater_updates_dir() { return updates_dir_ok ? updates_dir : nullptr; }

bool updater_plain_name(const char* name) {
  // "." names the folder itself, never a file in it.
  return name && *name && strcmp(name, ".") != 0 && !strpbrk(name, "/\\:") && !strstr(name, "..");
}
