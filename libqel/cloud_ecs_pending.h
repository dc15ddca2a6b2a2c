// Stand-ins for the ECS task metadata module until it lands: no ECS task
// metadata service is ever found.
#pragma once
#include "libqel/socket.h"

bool qel_container_is_fargate();
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn);
