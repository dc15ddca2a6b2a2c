// Stand-ins for the ECS task metadata module until it is part of the
// build: no ECS task metadata service is ever found. Once libqel/ecs.h
// exists these are left out; delete both files then.
#pragma once
#include "libqel/socket.h"

bool qel_container_is_fargate();
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn);
