// Test helper: runs the container inventory of the machine in
// QX_SYSTEM_ROOT <count> times in one process, as the host metadata's
// cycles run it in the agent, so that what one cycle leaves for the next
// shows. The library logs at trace level to standard error; standard
// output gets, per cycle, "cycle <n>" and the reported container ids, one
// a line.
//   inventory_cycles <count>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libqel/context.h"
#include "libqel/dict.h"
#include "libqel/docker.h"
#include "libqel/host_addr.h"
#include "libqel/log.h"
#include "libqel/socket.h"

static void print_ids(const qel_dict::dict& metadata) {
  for (const qel_dict::elem& e : metadata.elem()) {
    if (e.key() != "container_metadata") continue;
    for (const qel_dict::elem& c : e.value().dict().elem()) {
      if (c.key() != "containers") continue;
      for (const qel_dict::value& v : c.value().list().elem())
        for (const qel_dict::elem& f : v.dict().elem())
          if (f.key() == "id") printf("%s\n", f.value().str().c_str());
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int count = atoi(argv[1]);
  if (!qel_system_init(argv[0])) return 2;
  qel_log_config log = {};
  log.level = QEL_LOG_TRACE;
  log.use_stderr = 1;
  qel_log_configure(&log);
  if (!qel_socket_init()) return 2;
  for (int cycle = 1; cycle <= count; cycle++) {
    qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
    qel_host_addr_lists lists;
    qel_host_addr_lists_bind(&lists, bufs);
    // On an arena, as the metadata record the agent collects into.
    std::unique_ptr<google::protobuf::Arena> arena = qel_dict_new_arena();
    qel_dict::dict* metadata = google::protobuf::Arena::CreateMessage<qel_dict::dict>(arena.get());
    qel_container_get_local_metadata(metadata, &lists);
    printf("cycle %d\n", cycle);
    print_ids(*metadata);
    fflush(stdout);
    for (qel_buffer& b : bufs) qel_buffer_free(&b);
  }
  return 0;
}
