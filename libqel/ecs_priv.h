// Shared by ecs.cpp and ecs_task.cpp; not part of the library's surface.
#pragma once
#include <cstdint>

#include "libqel/buffer.h"

struct qel_socket;

enum : uint32_t { ECS_TASK_TIMEOUT_MS = 120000 };

// GETs path and reads the whole body into out, NUL-terminated (timeout_ms 0:
// the session's). False when the request failed or the size is wrong: a
// document larger than the collection takes (QEL_CLOUD_MAX_ITEM) is
// refused here too, so that no host counts as Fargate whose task document
// cannot then be collected.
bool ecs_read_document(qel_socket* s, const char* path, uint32_t timeout_ms, qel_buffer* out);
