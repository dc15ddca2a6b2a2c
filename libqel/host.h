// The host metadata cache that check-ins and "qel_get_host_metadata" read.
// Collection itself (addresses, cloud and container metadata) is not built
// yet: without a collector nothing is ever collected, so no metadata is
// given, and the upload through the data transport is not attempted.
#pragma once

namespace host_metadata {
class metadata;
}

// The cached record, or NULL (outside agent and remote mode, or when no
// valid collection exists). Collects first when the record is stale. When it
// gives a record the process lock is held: the caller reads or copies it and
// then calls qel_unlock_process.
host_metadata::metadata* qel_host_get_metadata();
// True when a refresh was forced or the record is more than 300 s old.
bool qel_host_metadata_is_stale();
void qel_host_force_metadata_refresh();
// One collection; true when the cache now holds it.
bool qel_host_fetch_metadata();
// Upload through the data transport when due; false when nothing was sent.
bool qel_host_upload_metadata(const host_metadata::metadata* record);

// The collection seam: fills a record (data and data_checksum); false when
// no metadata could be collected. NULL: no collector.
typedef bool (*qel_host_collect_fn)(host_metadata::metadata* out);
void qel_host_set_collector(qel_host_collect_fn collect);
