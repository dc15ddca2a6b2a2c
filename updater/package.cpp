// Files of a component: where a package's files go, fetching one file from
// the component's sources, and removing the files after installation.
#include <cerrno>
#include <cstdio>

#include "libqel/config.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "platform/plat_file.h"
#include "updater/agent_update.h"
#include "updater/download.h"
#include "updater/install.h"
#include "updater/startup.h"

bool updater_package_dir(const char* component, char* out, size_t size) {
  // NULL when updater_set_updates_dir failed or has not run yet, so every package path fails until
  // main has set the folder.
  const char* updates = updater_updates_dir();
  return updates && qel_path_join_to(out, size, updates, component);
}

bool updater_package_file(const char* component, const char* file, char* out, size_t size) {
  // The folder goes into its own QEL_PATH_MAX buffer first, so both the folder and the full file
  // path must fit.
  char dir[QEL_PATH_MAX];
  return updater_package_dir(component, dir, sizeof dir) && qel_path_join_to(out, size, dir, file);
}

// The temporary name of a package file: "<file>..tmp". No plain file name
// holds "..", so it never is another file of the package (with ".tmp", a
// package's "X" would be fetched over its own "X.tmp").
static const char* const PACKAGE_TMP_SUFFIX = "..tmp";

// Where a source points: its host (NULL: the controller), port and scheme.
struct source_addr {
  const char* host;
  uint16_t port;
  bool https;
};

static source_addr source_of(const transport::uri& src) {
  // A source without a host means the controller; only an explicit https scheme turns on https,
  // and any other or missing scheme gives plain http.
  return {src.has_host() ? src.host().c_str() : nullptr, (uint16_t) src.port(),
          src.has_schema() && src.schema() == transport::https};
}

// One source of a package file; true when the file arrived.
static bool fetch_package_source(const component_proto::component_file& file, int index,
                                 const transport::uri& src, const char* dest, const uint8_t* digest) {
  source_addr a = source_of(src);
  // The download goes to a temporary name built with PACKAGE_TMP_SUFFIX, which is the name
  // remove_one later looks for.
  qel_download_opts opts = {false, PACKAGE_TMP_SUFFIX};
  if (!qel_http_download_ex(a.host, dest, src.uri_ref().c_str(), a.port, a.https, false, digest, &opts))
    return false;
  // For a controller source, the logged host and port come from the configuration, because the
  // source's own port is not used there.
  qel_log_write("download_file", QEL_LOG_TRACE, "QUP00011", 0, false,
                "Successfully downloaded '%s' from source %d '%s://%s:%hu%s'", file.name().c_str(),
                index, a.https ? "https" : "http",
                a.host ? a.host : (qel_cfg->controller_host ? qel_cfg->controller_host : ""),
                a.host ? a.port : qel_cfg->controller_port, src.uri_ref().c_str());
  return true;
}

static bool fetch_executable_source(const component_proto::component_info& info,
                                    const transport::uri& src, const uint8_t* digest) {
  source_addr a = source_of(src);
  // An executable never uses dest: update_executable places it by component name and version.
  return update_executable(info.version().c_str(), src.uri_ref().c_str(), info.name().c_str(), a.host,
                           a.port, a.https, digest);
}

static bool try_sources(const component_proto::component_info& info,
                        const component_proto::component_file& file, const char* dest,
                        const uint8_t* digest) {
  // Sources are tried in order and the first that succeeds ends the loop; with no sources, or none
  // succeeding, the caller reports the failure.
  for (int i = 0; i < file.sources_size(); i++) {
    bool ok = info.type() == component_proto::executable
                  ? fetch_executable_source(info, file.sources(i), digest)
                  : fetch_package_source(file, i, file.sources(i), dest, digest);
    if (ok) return true;
  }
  return false;
}

bool download_file(const component_proto::component_info& info,
                   const component_proto::component_file& file) {
  bool package = info.type() == component_proto::package;
  char dest[QEL_PATH_MAX] = "";
  uint8_t digest[QEL_SHA1_SIZE];
  // The text must decode to exactly QEL_SHA1_SIZE bytes: 40 hex digits give 20, while 38 digits,
  // an empty text, an odd length or a non-hex pair all fail here before any download.
  if (qel_hex_decode(-1, file.sha1().c_str(), digest) != QEL_SHA1_SIZE) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QUP00010", 0, false, "Invalid hash '%s' for file '%s'",
                  file.sha1().c_str(), file.name().c_str());
    return false;
  }
  // An executable skips placement, so dest stays empty and the existing-file check below is
  // skipped for it.
  bool placed = package && updater_package_file(info.name().c_str(), file.name().c_str(), dest, sizeof dest);
  if (package && !placed)
    qel_log_write(__func__, QEL_LOG_ERROR, "QUP00034", 0, false, "Path of file %s does not fit",
                  file.name().c_str());
  else if ((package && qel_path_check_file_a(dest, digest) == 0) || try_sources(info, file, dest, digest))
    return true;
  qel_health_report(__func__, QEL_HEALTH_ERROR, "QUP00012", 0, false, "Unable to download file %s",
                    file.name().c_str());
  return false;
}

void remove_file(const char* path) {
  qel_log_write(__func__, QEL_LOG_TRACE, "QUP00029", 0, false, "Removing package file '%s'", path);
  uint32_t err = plat_file_delete(path);
  // A missing file or folder counts as already removed.
  if (err == 0 || err == PLAT_ERROR_FILE_NOT_FOUND || err == PLAT_ERROR_PATH_NOT_FOUND) return;
  qel_log_write(__func__, QEL_LOG_INFO, "QUP00030", (int) err, true,
                "Failed to remove file '%s', deferring until reboot", path);
  // With no destination, the move marks the file for deletion at the next restart.
  plat_file_move(path, nullptr, PLAT_MOVEFILE_DELAY_UNTIL_REBOOT);
}

// The file and whatever a killed download of it left.
static void remove_one(const component_proto::component_info& info, const std::string& name) {
  char path[QEL_PATH_MAX], tmp[QEL_PATH_MAX];
  if (!updater_package_file(info.name().c_str(), name.c_str(), path, sizeof path)) return;
  remove_file(path);
  uint32_t attrs = 0;
  // The temporary file is removed only when its attributes can be read, that is, when it exists.
  if (qel_http_download_tmp_path(path, PACKAGE_TMP_SUFFIX, tmp, sizeof tmp) &&
      plat_file_attributes(tmp, &attrs) == 0)
    remove_file(tmp);
}

void remove_package_files(const component_proto::component_info& info) {
  // Executables have no package files to remove.
  if (info.type() != component_proto::package) return;
  remove_one(info, info.file().name());
  for (const component_proto::component_file& f : info.other_files()) remove_one(info, f.name());
}
