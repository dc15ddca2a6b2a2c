// Provisioning identity documents: the JSON description of the host that a
// provisioning request carries, and the identity token derived from the
// cloud's instance data (EC2, Azure, ECS/Fargate), so that cloud hosts can
// be provisioned without an API key. Both outputs are NUL-terminated texts
// whose NUL is counted in the buffer's length. Tokens never reach a log line.
#pragma once
#include <jansson.h>

#include <cstdint>

#include "libqel/buffer.h"

enum { QEL_IDENTITY_FIELD_SIZE = 256 };

// Installs the print-prov-meta fetch in the settings' hooks.
void qel_identity_doc_init();

// The document and token of the effective host type; seconds_left >= 0 adds
// a last member "time_remaining". False after the builder logged why.
bool qel_autoclaim_fetch_registration_body_identity_token(int64_t seconds_left, qel_buffer* doc,
                                                          qel_buffer* token);

// The builders, one per host type (without "time_remaining" and the NUL).
bool fetch_ec2_registration_body_identity_token(qel_buffer* doc, qel_buffer* token);
bool fetch_azure_registration_body_identity_token(qel_buffer* doc, qel_buffer* token);
bool fetch_ecs_registration_body_identity_token(qel_buffer* doc, qel_buffer* token);
bool fetch_local_registration_body_identity_token(qel_buffer* doc, qel_buffer* token);

// EC2: the interface list (a JSON array), the instance identity document and
// its PKCS7 signature, all NUL-terminated.
bool fetch_ec2_api_metadata(qel_buffer* ifaces, qel_buffer* instance_doc, qel_buffer* signature);
// MD5 of instanceId, accountId and region as UUID text into token.
bool compute_ec2_identity_token(const char* instance_doc, qel_buffer* token);
// The string member name of document (at most 255 characters) into out.
bool populate_json_field(const json_t* document, const char* name, char out[QEL_IDENTITY_FIELD_SIZE]);
void build_ec2_registration_body(qel_buffer* doc, const char* instance_doc, const char* signature,
                                 const char* ifaces);

// "%02X%02X%02X%02X-%02X%02X-..." of a 16-byte digest, 36 characters.
void qel_autoclaim_format_digest(const uint8_t digest[16], char out[37]);
// The UUID text of the MD5 digest of text, appended to token with its NUL.
bool identity_md5_token(const char* text, qel_buffer* token);
