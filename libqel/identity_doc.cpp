// Provisioning identity documents: the dispatch by host type with the
// optional "time_remaining" member, the shared text helpers and digests,
// and the EC2 document (instance identity document, PKCS7 signature and
// network interfaces; token from instanceId, accountId and region).
#include "libqel/identity_doc.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "libqel/alloc.h"
#include "libqel/cloud.h"
#include "libqel/config.h"
#include "libqel/identity_doc_priv.h"
#include "libqel/json.h"
#include "libqel/log.h"

// Appends the text's bytes without its NUL, so successive calls build one unterminated text; only
// doc_end adds a NUL.
void doc_text(qel_buffer* doc, const char* text) { qel_buffer_append(doc, (uint32_t)strlen(text), text); }

// The encoder appends the escaped text and then a NUL; dropping that NUL before the closing quote
// keeps the document going. For example, text a"b appends "a\"b", which is 6 bytes with the
// quotes.
void doc_string(qel_buffer* doc, const char* text) {
  doc_text(doc, "\"");
  qel_json_encode_document_as_string(doc, text);
  doc->length--;  // the encoder's NUL
  doc_text(doc, "\"");
}

// Appends one zero byte, the empty literal's terminator, and counts it in the length; this is why
// callers later report length - 1 as the text length.
void doc_end(qel_buffer* buf) {
  qel_buffer_append(buf, 1, "");
}

// Prints the 16 bytes as uppercase hex in groups of 4, 2, 2, 2 and 6 bytes: 32 digits and four
// dashes make 36 characters, and out needs a 37th byte for the NUL that snprintf writes.
void qel_autoclaim_format_digest(const uint8_t d[16], char out[37]) {
  snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", d[0], d[1],
           d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

bool identity_md5_token(const char* text, qel_buffer* token) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest buffer has room for any digest; requiring n == 16 ensures the formatter reads
  // exactly the bytes that were written. On failure, token is left untouched.
  if (EVP_Digest(text, strlen(text), digest, &n, EVP_md5(), nullptr) != 1 || n != 16) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01405", 0, false, "Unable to compute the identity token digest");
    return false;
  }
  char uuid[37];
  qel_autoclaim_format_digest(digest, uuid);
  // Only the 36 characters are appended, not the formatter's NUL; doc_end then adds a NUL that is
  // counted in the length.
  qel_buffer_append(token, 36, uuid);
  doc_end(token);
  return true;
}

// The line of an item answer, JSON-encoded; "" when it has none.
static void doc_line(qel_buffer* doc, qel_buffer* answer) {
  // A missing answer body or no first line gives the JSON string "" rather than leaving the member
  // out, so every interface entry has the same keys.
  char* line = answer->data ? qel_host_first_line((char*)answer->data, false) : nullptr;
  doc_string(doc, line ? line : "");
}

// Fetches one path over the shared session and header, within QEL_CLOUD_BUDGET_MS counted from
// start. On failure it logs the caller's id and text under the name fetch_ec2_api_metadata, so
// each EC2 step reports as that function.
static bool ec2_item(qel_socket* s, qel_buffer* header, time_t start, qel_buffer* out, bool identity,
                     const char* path, const char* id, const char* failure) {
  if (qel_host_fetch_api_meta_item(s, header, start, QEL_CLOUD_BUDGET_MS, QEL_HOST_TYPE_AMAZON_EC2, out,
                                   identity, "%s", path))
    return true;
  qel_log_write("fetch_ec2_api_metadata", QEL_LOG_ERROR, id, 0, false, "%s", failure);
  return false;
}

// One interface entry: its MAC and the interface, VPC and owner ids.
static bool ec2_interface(qel_socket* s, qel_buffer* header, time_t start, const char* mac,
                          qel_buffer* ifaces) {
  // Each row pairs a metadata leaf under the MAC's folder with the JSON member it becomes, plus
  // the log id and text used when it fails. Rows are fetched in this order, so an entry reads mac,
  // id, vpc, owner_id.
  static const struct { const char* leaf; const char* name; const char* id; const char* failure; } parts[] = {
      {"interface-id", "id", "QEL01418", "Could not extract EC2 network interface id"},
      {"vpc-id", "vpc", "QEL01419", "Could not extract EC2 network interface VPC"},
      {"owner-id", "owner_id", "QEL01420", "Could not extract EC2 network interface owner"},
  };
  doc_text(ifaces, "{\"mac\":");
  doc_string(ifaces, mac);
  for (const auto& p : parts) {
    char path[QEL_CLOUD_PATH_MAX + 1];
    // For MAC m and leaf vpc-id, the path is /latest/meta-data/network/interfaces/macs/m/vpc-id.
    int n = snprintf(path, sizeof path, "/latest/meta-data/network/interfaces/macs/%s/%s", mac, p.leaf);
    qel_buffer answer = {};
    // snprintf returns the full length even when it truncates, so n above QEL_CLOUD_PATH_MAX marks
    // a cut-off path, which is then never fetched.
    bool ok = n > 0 && n <= QEL_CLOUD_PATH_MAX && ec2_item(s, header, start, &answer, false, path, p.id, p.failure);
    if (ok) {
      doc_text(ifaces, ",\"");
      doc_text(ifaces, p.name);
      doc_text(ifaces, "\":");
      doc_line(ifaces, &answer);
    } else if (n > QEL_CLOUD_PATH_MAX) {
      qel_log_write("fetch_ec2_api_metadata", QEL_LOG_ERROR, p.id, 0, false, "%s", p.failure);
    }
    qel_buffer_free(&answer);
    // The first failing part stops the entry and leaves a partial object in ifaces.
    // fetch_ec2_registration_body_identity_token then frees it unused.
    if (!ok) return false;
  }
  // Each entry ends with a comma; ec2_interfaces removes the last one before closing the array.
  doc_text(ifaces, "},");
  return true;
}

// The MAC list: one per line, a trailing "/" dropped, empty lines skipped.
static bool ec2_interfaces(qel_socket* s, qel_buffer* header, time_t start, char* macs, qel_buffer* ifaces) {
  doc_text(ifaces, "[");
  char* save = nullptr;
  // strtok_r writes NULs over the separators in macs itself, which is why the listing's own data
  // is passed in. \r and \n both split, so CRLF answers yield the same MACs.
  for (char* line = strtok_r(macs, "\r\n", &save); line; line = strtok_r(nullptr, "\r\n", &save)) {
    size_t n = strlen(line);
    // The listing names each MAC as a folder, so "m/" becomes "m"; a one-character line is kept as
    // it is.
    if (n >= 2 && line[n - 1] == '/') line[n - 1] = 0;
    if (!*line) continue;
    if (!ec2_interface(s, header, start, line, ifaces)) return false;
  }
  // Removes the comma after the last entry. With no MACs the last byte is "[" and the result is
  // "[]"; two MACs give [{...},{...}].
  if (ifaces->data[ifaces->length - 1] == ',') ifaces->length--;
  doc_text(ifaces, "]");
  // A counted NUL lets ifaces.data be passed as C text to build_ec2_registration_body.
  doc_end(ifaces);
  return true;
}

// Opens one metadata session and fetches, in order, the identity document, its PKCS7 signature
// (identity true) and the MAC listing, stopping at the first failure. It then builds the interface
// array from the listing. start is read once, so every fetch shares one time budget.
bool fetch_ec2_api_metadata(qel_buffer* ifaces, qel_buffer* instance_doc, qel_buffer* signature) {
  const char* fn = "fetch_ec2_api_metadata";
  time_t start = time(nullptr);
  qel_socket* s = qel_host_open_metadata_session(nullptr);
  if (!s) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL01403", 0, false, "Could not fetch EC2 API metadata");
    return false;
  }
  // header starts empty and is handed to every fetch; macs lives only here.
  qel_buffer header = {}, macs = {};
  bool ok = ec2_item(s, &header, start, instance_doc, false, "/latest/dynamic/instance-identity/document",
                     "QEL01404", "Could not extract EC2 instance document") &&
            ec2_item(s, &header, start, signature, true, "/latest/dynamic/instance-identity/pkcs7",
                     "QEL01416", "Could not extract EC2 PKCS7 signature") &&
            ec2_item(s, &header, start, &macs, false, "/latest/meta-data/network/interfaces/macs/",
                     "QEL01417", "Could not extract EC2 network interfaces") &&
            ec2_interfaces(s, &header, start, (char*)macs.data, ifaces);
  // The header is zeroed across its whole capacity, not just its length, on success and failure
  // alike, before it is freed.
  if (header.data) memset(header.data, 0, header.capacity);  // the session token
  qel_buffer_free(&header);
  qel_buffer_free(&macs);
  // Once the session has opened, it is closed on every path.
  qel_socket_close(s, false);
  return ok;
}

// Copies a string member into out, cut to QEL_IDENTITY_FIELD_SIZE - 1 bytes. A missing member, a
// non-string or a null document logs and returns false with out unchanged.
bool populate_json_field(const json_t* document, const char* name, char out[QEL_IDENTITY_FIELD_SIZE]) {
  qel_json_value v;
  if (qel_json_get_member(&v, document, name) != QEL_JSON_STRING) {
    qel_log_write(__func__, QEL_LOG_ERROR, "QEL01406", 0, false, "Unable to extract field %s from instance document",
                  name);
    return false;
  }
  // A string holding a NUL is cut at that NUL here.
  snprintf(out, QEL_IDENTITY_FIELD_SIZE, "%s", v.string.text);
  return true;
}

bool compute_ec2_identity_token(const char* instance_doc, qel_buffer* token) {
  // loud is true, so a parse failure logs at error level; doc is then null and the chain below
  // stops at its first test.
  json_t* doc = qel_json_load(instance_doc, true);
  char region[QEL_IDENTITY_FIELD_SIZE], account[QEL_IDENTITY_FIELD_SIZE], instance[QEL_IDENTITY_FIELD_SIZE];
  // Fields are read in the order region, accountId, instanceId; the first missing one stops the
  // chain and is the one logged.
  bool ok = doc && populate_json_field(doc, "region", region) && populate_json_field(doc, "accountId", account) &&
            populate_json_field(doc, "instanceId", instance);
  // The document is released before ok is checked, because the fields are already copied into
  // local arrays.
  qel_json_release(&doc);
  if (!ok) return false;
  char joined[3 * QEL_IDENTITY_FIELD_SIZE];
  // The fields are joined with no separator in the order instanceId, accountId, region; "i-1",
  // "22" and "r" give "i-122r". Three fields of at most 255 bytes plus a NUL fit in the 768-byte
  // array.
  snprintf(joined, sizeof joined, "%s%s%s", instance, account, region);
  return identity_md5_token(joined, token);
}

// The instance document and signature are escaped as JSON strings, while ifaces is copied as-is
// because it is already a JSON array. No NUL is added here; the dispatcher adds it after any
// time_remaining.
void build_ec2_registration_body(qel_buffer* doc, const char* instance_doc, const char* signature,
                                 const char* ifaces) {
  doc_text(doc, "{\"environment_type\" : \"aws\", \"metadata\" : {     \"instance_document\" : ");
  doc_string(doc, instance_doc);
  doc_text(doc, ",      \"pkcs7_signature\" : ");
  doc_string(doc, signature);
  doc_text(doc, ",      \"network_interfaces\" : ");
  doc_text(doc, ifaces);
  // The final "}" is the byte before which insert_time_remaining puts its member, so the member
  // lands in the outer object after "metadata".
  doc_text(doc, " }}");
}

// The token is computed before the body is built, so a token failure leaves doc untouched. The
// three temporary buffers are freed whatever the outcome.
bool fetch_ec2_registration_body_identity_token(qel_buffer* doc, qel_buffer* token) {
  qel_buffer ifaces = {}, instance_doc = {}, signature = {};
  bool ok = fetch_ec2_api_metadata(&ifaces, &instance_doc, &signature) &&
            compute_ec2_identity_token((const char*)instance_doc.data, token);
  if (ok) build_ec2_registration_body(doc, (const char*)instance_doc.data, (const char*)signature.data,
                                      (const char*)ifaces.data);
  qel_buffer_free(&ifaces);
  qel_buffer_free(&instance_doc);
  qel_buffer_free(&signature);
  return ok;
}

// ", " and the member before the final "}" (without ", " in an empty object).
static void insert_time_remaining(qel_buffer* doc, int64_t seconds, bool spaced) {
  char member[64];
  // "{}" is exactly 2 bytes, and then the leading ", " is left out. The test works only because
  // doc has no NUL yet.
  bool empty = doc->length == 2;
  // For example, 30 seconds on a non-empty EC2 body gives , "time_remaining" : 30, which is well
  // within the 64 bytes even for the longest int64.
  snprintf(member, sizeof member, "%s\"time_remaining\"%s%lld", empty ? "" : ", ", spaced ? " : " : ": ",
           (long long)seconds);
  // Inserts before the last byte, which each builder leaves as "}".
  qel_buffer_insert(doc, doc->length - 1, member, (uint32_t)strlen(member));
}

bool qel_autoclaim_fetch_registration_body_identity_token(int64_t seconds_left, qel_buffer* doc,
                                                          qel_buffer* token) {
  // Both lengths go to 0, so the builders write from the start of each buffer.
  doc->length = token->length = 0;
  uint32_t type = qel_config_get_host_type();
  // Any host type other than EC2, Azure and ECS falls through to the local builder.
  bool ok = type == QEL_HOST_TYPE_AMAZON_EC2  ? fetch_ec2_registration_body_identity_token(doc, token)
            : type == QEL_HOST_TYPE_MS_AZURE  ? fetch_azure_registration_body_identity_token(doc, token)
            : type == QEL_HOST_TYPE_AMAZON_ECS ? fetch_ecs_registration_body_identity_token(doc, token)
                                              : fetch_local_registration_body_identity_token(doc, token);
  if (!ok) {
    // On failure both lengths go back to 0, so a partial document or token is never returned.
    doc->length = token->length = 0;
    return false;
  }
  // A negative seconds_left, as fetch_for_print passes, leaves the member out. Only EC2 gets " :
  // ", matching the spacing of its body's other members.
  if (seconds_left >= 0) insert_time_remaining(doc, seconds_left, type == QEL_HOST_TYPE_AMAZON_EC2);
  doc_end(doc);
  // The local builder writes no token, so it gets its NUL here; the debug line below then reads 0
  // rather than subtracting 1 from 0.
  if (token->length == 0) doc_end(token);
  // Only lengths are logged, never the token text; the - 1 leaves out the counted NUL.
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01412", 0, false, "Identity token length %u",
                token->length - 1);
  qel_log_write(__func__, QEL_LOG_DEBUG, "QEL01413", 0, false, "Provisioning document length %u",
                doc->length - 1);
  return true;
}

// Adapts the hook's signature and asks for no time_remaining.
static bool fetch_for_print(qel_buffer* doc, qel_buffer* token) {
  return qel_autoclaim_fetch_registration_body_identity_token(-1, doc, token);
}

// Copies the current hooks, replaces only fetch_prov_identity and stores the set back, so the
// other hooks keep their values.
void qel_identity_doc_init() {
  qel_config_hooks hooks = *qel_config_get_hooks();
  hooks.fetch_prov_identity = fetch_for_print;
  qel_config_set_hooks(&hooks);
}
