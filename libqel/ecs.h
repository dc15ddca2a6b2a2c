// The ECS task metadata service: finding it (from the environment of the
// task, else its fixed address) and telling whether the host is a Fargate
// task, its connection description, and the task document converted into
// host metadata keys with a container inventory.
#pragma once

struct qel_http_conn;
namespace qel_dict {
class dict;
}

// True when a Fargate task's metadata service is known or found now. Only a
// Fargate endpoint is remembered (for the life of the process).
bool qel_container_is_fargate();
// Starts dialling the fixed task metadata address beside the other
// detection probes, so that its connect time-out overlaps theirs.
void qel_container_predial_fixed_ecs();
// Fills conn (zeroed first) for the remembered endpoint; false, logged, when
// the host is no Fargate task. The texts stay valid for the process.
bool qel_container_get_ecs_task_meta_conn(qel_http_conn* conn);
// The ECS source of the host metadata: task, containers, images, addresses.
bool qel_container_fetch_ecs_task_metadata(qel_dict::dict* metadata);

// Test seam: forgets the remembered endpoint.
void qel_container_reset_ecs_cache();
