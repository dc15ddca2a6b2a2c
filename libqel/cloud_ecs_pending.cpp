// Stand-ins for the ECS task metadata module until it lands.
#include "libqel/cloud_ecs_pending.h"

#include <cstring>

bool qel_container_is_fargate() { return false; }
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn) {
  memset(conn, 0, sizeof *conn);
  return false;
}
