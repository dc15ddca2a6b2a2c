// The host certificate and key as one pair (credentials.h). The stored
// states a kill can leave, with the temporary names of re-provisioning
// ("tmp_key.pem", "tmp_crt.pem" in the shared directory):
//   new pair written, nothing moved   both tmp files, matching: finish it
//   key moved, certificate not yet    tmp certificate matching the key: move it
//   provisioning cut short            a tmp file that matches nothing: remove
// and, from any whole-file write, "<name>.XXXXXX" beside the file.
#include "libqel/credentials.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/key_file.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "platform/plat_crash.h"
#include "platform/plat_file.h"

static const char* const FN = "qel_credentials_check";

static void set_why(char* why, size_t size, const char* text) {
  if (why && size) qel_snprintf(why, size, "%s", text);
}

static bool file_exists(const char* path) {
  uint32_t attrs;
  return path && *path && plat_file_attributes(path, &attrs) == 0;
}

static void wipe_free(qel_buffer* b) {
  if (b->data) OPENSSL_cleanse(b->data, b->capacity);
  qel_buffer_free(b);
}

// A key locked with a pass phrase is never asked for one.
static int no_pass_phrase(char*, int, int, void*) { return -1; }

// The first certificate and the private key of two PEM texts; either is
// NULL when its text holds none that can be read.
struct pem_pair {
  X509* x;
  EVP_PKEY* k;
};

static pem_pair pair_read(const qel_buffer* crt, const qel_buffer* key) {
  BIO* cb = BIO_new_mem_buf(crt->data, (int)crt->length);
  BIO* kb = BIO_new_mem_buf(key->data, (int)key->length);
  pem_pair p = {cb ? PEM_read_bio_X509(cb, nullptr, no_pass_phrase, nullptr) : nullptr,
                kb ? PEM_read_bio_PrivateKey(kb, nullptr, no_pass_phrase, nullptr) : nullptr};
  BIO_free(kb);
  BIO_free(cb);
  return p;
}

static void pair_free(pem_pair* p) {
  ERR_clear_error();
  EVP_PKEY_free(p->k);
  X509_free(p->x);
}

static bool pair_matches(const qel_buffer* crt, const qel_buffer* key, char* why, size_t why_size) {
  pem_pair p = pair_read(crt, key);
  bool ok = p.x && p.k && X509_check_private_key(p.x, p.k) == 1;
  set_why(why, why_size, !p.x ? "no readable certificate" : !p.k ? "no readable private key"
                         : ok ? "" : "the key is not the certificate's key");
  pair_free(&p);
  return ok;
}

void qel_credentials_time_text(const ASN1_TIME* time, char* out, size_t size) {
  ASN1_TIME* now = time ? nullptr : X509_time_adj(nullptr, 0, nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  int n = b && ASN1_TIME_print(b, time ? time : now) == 1 ? BIO_read(b, out, (int)size - 1) : 0;
  out[n > 0 ? n : 0] = '\0';
  BIO_free(b);
  ASN1_TIME_free(now);
}

// Reads path whole into b; the errno value with why when it is missing or
// unreadable.
static int read_pem_file(const char* path, qel_buffer* b, char* why, size_t why_size) {
  int err = qel_buffer_append_file(path, b);
  if (err == ENOENT) qel_snprintf(why, why_size, "%s does not exist", path);
  else if (err) qel_snprintf(why, why_size, "%s cannot be read: %s", path, qel_strerror(err));
  return err;
}

// Whether crt lies within its dates now; why tells which way it does not.
static bool within_dates(X509* x, const char* path, char* why, size_t why_size) {
  char from[QEL_CERT_TIME_TEXT], to[QEL_CERT_TIME_TEXT];
  qel_credentials_time_text(X509_get0_notBefore(x), from, sizeof from);
  qel_credentials_time_text(X509_get0_notAfter(x), to, sizeof to);
  if (X509_cmp_current_time(X509_get0_notAfter(x)) < 0)
    qel_snprintf(why, why_size, "the certificate %s expired on %s (valid from %s to %s, by this host's clock)", path,
                 to, from, to);
  else if (X509_cmp_current_time(X509_get0_notBefore(x)) > 0)
    qel_snprintf(why, why_size, "the certificate %s is valid only from %s (to %s, by this host's clock)", path, from,
                 to);
  else
    return true;
  return false;
}

static bool pair_usable(const qel_buffer* crt, const qel_buffer* key, const char* crt_path, const char* key_path,
                        char* why, size_t why_size) {
  pem_pair p = pair_read(crt, key);
  bool locked = !p.k && key->length && memmem(key->data, key->length, "ENCRYPTED", 9);
  bool ok = false;
  if (!p.x)
    qel_snprintf(why, why_size, "%s holds no certificate (PEM)", crt_path);
  else if (locked)
    qel_snprintf(why, why_size, "%s holds a private key locked with a pass phrase, which the agent cannot give",
                 key_path);
  else if (!p.k)
    qel_snprintf(why, why_size, "%s holds no private key (PEM)", key_path);
  else if (X509_check_private_key(p.x, p.k) != 1)
    qel_snprintf(why, why_size, "the key %s is not the key of the certificate %s", key_path, crt_path);
  else
    ok = within_dates(p.x, crt_path, why, why_size);
  pair_free(&p);
  return ok;
}

qel_pair_state qel_credentials_usable(const char* crt_path, const char* key_path, char* why, size_t why_size) {
  qel_buffer crt = {}, key = {};
  int err = read_pem_file(crt_path, &crt, why, why_size);
  if (!err) err = read_pem_file(key_path, &key, why, why_size);
  if (!err) qel_key_file_warn_if_readable(key_path);
  qel_pair_state state = qel_lack_of_resources(err) ? QEL_PAIR_UNREAD
                         : err || !pair_usable(&crt, &key, crt_path, key_path, why, why_size) ? QEL_PAIR_FAULTY
                                                                                            : QEL_PAIR_USABLE;
  qel_buffer_free(&crt);
  wipe_free(&key);
  return state;
}

bool qel_credentials_match(const char* crt_path, const char* key_path, char* why, size_t why_size) {
  qel_buffer crt = {}, key = {};
  bool read = qel_buffer_append_file(crt_path, &crt) == 0 && qel_buffer_append_file(key_path, &key) == 0;
  bool ok = read && pair_matches(&crt, &key, why, why_size);
  if (!read) set_why(why, why_size, "a file cannot be read");
  qel_buffer_free(&crt);
  wipe_free(&key);
  return ok;
}

static void remove_file(const char* path) {
  if (file_exists(path)) plat_file_delete(path);
}

// One rename of the switch; QEL00087 with the error when it fails.
static bool move_file(const char* from, const char* to) {
  uint32_t err = plat_file_move(from, to, PLAT_MOVEFILE_REPLACE_EXISTING);
  if (err)
    qel_log_write("qel_config_reprovision_host", QEL_LOG_ERROR, "QEL00087", (int)err, true, "renaming failed");
  return err == 0;
}

bool qel_credentials_switch(const char* tmp_key, const char* tmp_crt, bool* key_moved) {
  *key_moved = false;
  const char* fn = "qel_config_reprovision_host";
  const char* key = qel_cfg->host_key_path;
  const char* crt = qel_cfg->host_cert_path;
  char why[64];
  if (!qel_credentials_match(tmp_crt, tmp_key, why, sizeof why)) {
    qel_log_write(fn, QEL_LOG_ERROR, "QEL00136", 0, false,
                  "The provisioned certificate and key do not belong together (%s); keeping %s and %s", why, crt,
                  key);
    remove_file(tmp_key);
    remove_file(tmp_crt);
    return false;
  }
  qel_log_write(fn, QEL_LOG_INFO, "QEL00086", 0, false, "renaming %s to %s, %s to %s", tmp_key, key, tmp_crt, crt);
  plat_crash_point("reprovision.pair_saved");
  if (!move_file(tmp_key, key)) {
    remove_file(tmp_key);
    remove_file(tmp_crt);
    return false;
  }
  *key_moved = true;
  plat_crash_point("reprovision.key_moved");
  // The new key is in place: from here on a failure is finished forward
  // at the next start-up, never undone.
  return move_file(tmp_crt, crt);
}

// Finishes or drops an interrupted switch.
static void recover_switch(const char* tmp_key, const char* tmp_crt) {
  const qel_settings* s = qel_cfg;
  bool have_key = file_exists(tmp_key), have_crt = file_exists(tmp_crt);
  if (!have_key && !have_crt) return;
  bool forward = have_crt && (have_key ? qel_credentials_match(tmp_crt, tmp_key, nullptr, 0)
                                       : qel_credentials_match(tmp_crt, s->host_key_path, nullptr, 0));
  if (forward) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00132", 0, false,
                  "Completing the interrupted switch to the new host certificate %s and key %s", s->host_cert_path,
                  s->host_key_path);
    if ((!have_key || plat_file_move(tmp_key, s->host_key_path, PLAT_MOVEFILE_REPLACE_EXISTING) == 0) &&
        plat_file_move(tmp_crt, s->host_cert_path, PLAT_MOVEFILE_REPLACE_EXISTING) == 0)
      return;
  }
  qel_log_write(FN, QEL_LOG_INFO, "QEL00133", 0, false, "Removing the incomplete new host credentials %s and %s",
                tmp_crt, tmp_key);
  remove_file(tmp_key);
  remove_file(tmp_crt);
}

// A pair that does not belong together is never used: without it the host
// provisions again. A file that cannot be read at all is left alone.
static void drop_mismatched_pair() {
  const qel_settings* s = qel_cfg;
  if (!file_exists(s->host_cert_path) || !file_exists(s->host_key_path)) return;
  qel_buffer crt = {}, key = {};
  char why[64];
  if (qel_buffer_append_file(s->host_cert_path, &crt) == 0 && qel_buffer_append_file(s->host_key_path, &key) == 0 &&
      !pair_matches(&crt, &key, why, sizeof why)) {
    qel_log_write(FN, QEL_LOG_ERROR, "QEL00131", 0, false,
                  "Host certificate %s and key %s do not belong together (%s); removing them so that the host "
                  "provisions again",
                  s->host_cert_path, s->host_key_path, why);
    plat_file_delete(s->host_key_path);
    plat_file_delete(s->host_cert_path);
  }
  qel_buffer_free(&crt);
  wipe_free(&key);
}

void qel_credentials_check() {
  const qel_settings* s = qel_cfg;
  char* tmp_key = qel_path_join(s->shared_dir, "tmp_key.pem");
  char* tmp_crt = qel_path_join(s->shared_dir, "tmp_crt.pem");
  const char* leftovers_of[] = {s->host_key_path, s->host_cert_path, tmp_key, tmp_crt};
  for (const char* path : leftovers_of) qel_path_remove_write_leftovers(path);
  recover_switch(tmp_key, tmp_crt);
  drop_mismatched_pair();
  qel_xfree(tmp_key);
  qel_xfree(tmp_crt);
}
