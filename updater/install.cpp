// "install_component": download the component's files, and for a package
// run its install, stop and start command lists, then remove its files.
// Each command list holds alternatives: the first that gives the wanted
// result ends it.
#include "updater/install.h"

#include "libqel/component.h"
#include "libqel/health.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "updater/handlers.h"
#include "updater/startup.h"
#include "updater/updater_proto.piqi.pb.h"

static const char* const FN = "handle_install_component";

// Runs the commands in order while the result is not yet the wanted one
// (success for stop lists, anything but failure otherwise).
static int run_list(const component_proto::component_info& info,
                    const google::protobuf::RepeatedPtrField<component_proto::component_command>& list,
                    const char* dir, const char* what, const char* id, bool until_success) {
  int result = QEL_COMMAND_FAILURE;
  for (const component_proto::component_command& cmd : list) {
    int32_t code = -1;
    result = qel_proto_run_command(dir, &code, cmd, info, nullptr, nullptr, 0);
    qel_log_write(FN, QEL_LOG_TRACE, id, 0, false, "%s %s command '%s' completed with result %d, exit status %d",
                  info.name().c_str(), what, qel_proto_loggable_command(cmd.command_line()).c_str(), result, code);
    if (until_success ? result == QEL_COMMAND_SUCCESS : result != QEL_COMMAND_FAILURE) break;
  }
  return result;
}

// What an install or start list logs and reports.
struct list_texts {
  const char* what;
  const char* done_id;
  const char* reboot_id;
  const char* fail_id;
  const char* fail_fmt;
};
static const list_texts install_texts = {"install", "QUP00013", "QUP00014", "QUP00015",
                                         "Component %s install failed"};
static const list_texts start_texts = {"start", "QUP00018", "QUP00019", "QUP00020",
                                       "Component %s start failed"};

// Install or start list: false after reporting a reboot or failure result.
static bool run_required_list(const component_proto::component_info& info,
                              const google::protobuf::RepeatedPtrField<component_proto::component_command>& list,
                              const char* dir, const list_texts& t) {
  if (list.empty()) return true;
  int result = run_list(info, list, dir, t.what, t.done_id, false);
  const char* name = info.name().c_str();
  if (result == QEL_COMMAND_REBOOT)
    qel_health_report(FN, QEL_HEALTH_ERROR, t.reboot_id, 0, false,
                      "System restart is required to complete %s installation", name);
  else if (result != QEL_COMMAND_SUCCESS)
    qel_health_report(FN, QEL_HEALTH_ERROR, t.fail_id, 0, false, t.fail_fmt, name);
  return result == QEL_COMMAND_SUCCESS;
}

static void run_stop_list(const component_proto::component_info& info) {
  if (info.stop_command().empty()) return;
  if (run_list(info, info.stop_command(), nullptr, "stop", "QUP00016", true) != QEL_COMMAND_SUCCESS)
    qel_health_report(FN, QEL_HEALTH_WARNING, "QUP00017", 0, false, "Component %s stop command failed",
                      info.name().c_str());
}

// The names that become folders and files; false after reporting the first
// one that is not a plain name.
static bool names_are_plain(const component_proto::component_info& info) {
  const std::string* bad = nullptr;
  if (!updater_plain_name(info.name().c_str())) bad = &info.name();
  if (!bad && info.type() == component_proto::package) {
    if (!updater_plain_name(info.file().name().c_str())) bad = &info.file().name();
    for (const component_proto::component_file& f : info.other_files())
      if (!bad && !updater_plain_name(f.name().c_str())) bad = &f.name();
  }
  if (bad)
    qel_health_report(FN, QEL_HEALTH_ERROR, "QUP00035", 0, false,
                      "Refusing component %s: '%s' is not a plain file name", info.name().c_str(),
                      bad->c_str());
  return !bad;
}

static bool download_other_files(const component_proto::component_info& info) {
  for (const component_proto::component_file& f : info.other_files())
    if (!download_file(info, f)) return false;
  return true;
}

// A package whose files are in place: install, stop, start, clean up.
static int install_package(const component_proto::component_info& info, bool strict) {
  const char* name = info.name().c_str();
  if (is_component_present(info.type(), name, info.version().c_str(), &info, strict)) {
    remove_package_files(info);
    return updater_answer_ok();
  }
  char dir[QEL_PATH_MAX];
  if (!updater_package_dir(name, dir, sizeof dir)) return updater_answer_error();
  if (!run_required_list(info, info.install_command(), dir, install_texts))
    return updater_answer_error();
  run_stop_list(info);
  if (!run_required_list(info, info.start_command(), nullptr, start_texts))
    return updater_answer_error();
  remove_package_files(info);
  return updater_answer_ok();
}

int handle_install_component() {
  const updater_proto::install_component_input& in = updater_install_input();
  const component_proto::component_info& info = in.info();
  bool exe = info.type() == component_proto::executable;
  bool strict = in.has_strict() ? in.strict() : exe;
  if (!names_are_plain(info)) return updater_answer_error();
  if (is_component_present(info.type(), info.name().c_str(), info.version().c_str(), &info, strict)) {
    remove_package_files(info);
    return updater_answer_ok();
  }
  bool downloaded = download_file(info, info.file());
  if (exe) return downloaded ? updater_answer_ok() : updater_answer_error();
  if (!downloaded || !download_other_files(info)) return updater_answer_error();
  return install_package(info, strict);
}
