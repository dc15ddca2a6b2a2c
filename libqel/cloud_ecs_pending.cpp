// Stand-ins for the ECS task metadata module until it is part of the
// build (see cloud_ecs_pending.h).
#if !__has_include("libqel/ecs.h")
#include "libqel/cloud_ecs_pending.h"

#include <cstring>

bool qel_container_is_fargate() { return false; }
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn) {
  memset(conn, 0, sizeof *conn);
  return false;
}
#endif
