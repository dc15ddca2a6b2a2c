// The host certificate and key as one pair (credentials.h). The stored
// states a kill can leave, with the temporary names of re-provisioning
// ("tmp_key.pem", "tmp_crt.pem" in the shared directory):
//   new pair written, nothing moved   both tmp files, matching: finish it
//   key moved, certificate not yet    tmp certificate matching the key: move it
//   provisioning cut short            a tmp file that matches nothing: remove
// and, from any whole-file write, "<name>.XXXXXX" beside the file.
#include "libqel/credentials.h"

#include <openssl/crypto.h>
#include <openssl/decodererr.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/config.h"
#include "libqel/key_file.h"
#include "libqel/log.h"
#include "libqel/path.h"
#include "platform/plat_answer.h"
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

// An empty text is read as one that holds no PEM.
static BIO* text_bio(const qel_buffer* b) {
  return BIO_new_mem_buf(b->length ? b->data : (const uint8_t*)"", (int)b->length);
}

static X509* read_certificate(const qel_buffer* text) {
  BIO* b = text_bio(text);
  X509* x = b ? PEM_read_bio_X509(b, nullptr, no_pass_phrase, nullptr) : nullptr;
  BIO_free(b);
  return x;
}

static EVP_PKEY* read_private_key(const qel_buffer* text) {
  BIO* b = text_bio(text);
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b, nullptr, no_pass_phrase, nullptr) : nullptr;
  BIO_free(b);
  return k;
}

// What an OpenSSL step that failed tells of the text it was given, taken
// off OpenSSL's error queue. OpenSSL names the fault of a text (no PEM, a
// wrong tag, no pass phrase given, a key that is not the certificate's);
// where it names none, or says it lacked memory or could not set up a step
// of its own, the step tells nothing: why then says so for path. Its
// decoders also answer "unsupported" when they ran out of memory, so for a
// text that holds a whole PEM block of the kind asked for that word tells
// nothing either.
static qel_pair_state openssl_answer(const char* path, bool has_block, char* why, size_t why_size) {
  bool named = false, lacked = false;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    int reason = ERR_GET_REASON(e);
    bool lack = reason == ERR_R_MALLOC_FAILURE || reason == ERR_R_INIT_FAIL || reason == ERR_R_INTERNAL_ERROR ||
                (ERR_GET_LIB(e) == ERR_LIB_OSSL_DECODER && reason == OSSL_DECODER_R_DECODER_NOT_FOUND);
    lacked |= lack;
    named |= !lack && !(has_block && reason == ERR_R_UNSUPPORTED);
  }
  if (named && !lacked) return QEL_PAIR_FAULTY;
  qel_snprintf(why, why_size, "%s could not be read now: OpenSSL lacked memory", path);
  return QEL_PAIR_UNREAD;
}

// Whether text holds a PEM block of the kind up to its end line
// ("-----END EC PRIVATE KEY-----"): a text cut short holds none for sure.
static bool has_whole_pem_block(const qel_buffer* text, const char* kind) {
  std::string_view t(text->length ? (const char*)text->data : "", text->length);
  size_t at = t.find("-----END ");
  if (at == std::string_view::npos) return false;
  std::string_view line = t.substr(at, t.find('\n', at) - at);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line.ends_with("-----") && line.substr(0, line.size() - 5).ends_with(kind);
}

void qel_credentials_time_text(const ASN1_TIME* time, char* out, size_t size) {
  ASN1_TIME* now = time ? nullptr : X509_time_adj(nullptr, 0, nullptr);
  BIO* b = BIO_new(BIO_s_mem());
  int n = b && ASN1_TIME_print(b, time ? time : now) == 1 ? BIO_read(b, out, (int)size - 1) : 0;
  out[n > 0 ? n : 0] = '\0';
  BIO_free(b);
  ASN1_TIME_free(now);
}

// Whether the certificate lies within its dates now; why tells which way it
// does not. The comparison takes no memory, so its only failure is a date
// that cannot be read, which is the certificate's fault.
static qel_pair_state within_dates(X509* x, const char* path, char* why, size_t why_size) {
  time_t now = time(nullptr);
  int after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), now);
  int before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), now);
  if (after == -2 || before == -2) {
    qel_snprintf(why, why_size, "the certificate %s holds a %s date that cannot be read", path,
                 after == -2 ? "notAfter" : "notBefore");
    return QEL_PAIR_FAULTY;
  }
  char from[QEL_CERT_TIME_TEXT], to[QEL_CERT_TIME_TEXT];
  qel_credentials_time_text(X509_get0_notBefore(x), from, sizeof from);
  qel_credentials_time_text(X509_get0_notAfter(x), to, sizeof to);
  if (after <= 0)
    qel_snprintf(why, why_size, "the certificate %s expired on %s (valid from %s to %s, by this host's clock)", path,
                 to, from, to);
  else if (before > 0)
    qel_snprintf(why, why_size, "the certificate %s is valid only from %s (to %s, by this host's clock)", path, from,
                 to);
  else
    return QEL_PAIR_USABLE;
  return QEL_PAIR_FAULTY;
}

// The pair's files and what they hold.
struct pem_pair {
  const char *crt_path, *key_path;
  qel_buffer crt, key;
  X509* x;
  EVP_PKEY* k;
};

// What the texts of a pair hold (x and k are left for the caller to free).
static qel_pair_state check_texts(pem_pair* p, bool dates, char* why, size_t why_size) {
  ERR_clear_error();
  if (!(p->x = read_certificate(&p->crt))) {
    qel_snprintf(why, why_size, "%s holds no certificate (PEM)", p->crt_path);
    return openssl_answer(p->crt_path, false, why, why_size);
  }
  if (!(p->k = read_private_key(&p->key))) {
    if (p->key.length && memmem(p->key.data, p->key.length, "ENCRYPTED", 9))
      qel_snprintf(why, why_size, "%s holds a private key locked with a pass phrase, which the agent cannot give",
                   p->key_path);
    else
      qel_snprintf(why, why_size, "%s holds no private key (PEM)", p->key_path);
    return openssl_answer(p->key_path, has_whole_pem_block(&p->key, "PRIVATE KEY"), why, why_size);
  }
  if (X509_check_private_key(p->x, p->k) != 1) {
    qel_snprintf(why, why_size, "the key %s is not the key of the certificate %s", p->key_path, p->crt_path);
    return openssl_answer(p->key_path, false, why, why_size);
  }
  return dates ? within_dates(p->x, p->crt_path, why, why_size) : QEL_PAIR_USABLE;
}

// Reads path whole into b; why tells when it is missing or unreadable.
static qel_pair_state read_pem_file(const char* path, qel_buffer* b, char* why, size_t why_size) {
  int err = qel_buffer_append_file(path, b);
  if (err == ENOENT) qel_snprintf(why, why_size, "%s does not exist", path);
  else if (err) qel_snprintf(why, why_size, "%s cannot be read: %s", path, qel_strerror(err));
  return !err ? QEL_PAIR_USABLE : plat_errno_is_sure(err) ? QEL_PAIR_NO_FILE : QEL_PAIR_UNREAD;
}

static qel_pair_state check_pair(const char* crt_path, const char* key_path, bool dates, char* why, size_t why_size) {
  pem_pair p = {crt_path, key_path, {}, {}, nullptr, nullptr};
  set_why(why, why_size, "");
  qel_pair_state state = read_pem_file(crt_path, &p.crt, why, why_size);
  if (state == QEL_PAIR_USABLE) state = read_pem_file(key_path, &p.key, why, why_size);
  if (state == QEL_PAIR_USABLE) state = check_texts(&p, dates, why, why_size);
  ERR_clear_error();
  EVP_PKEY_free(p.k);
  X509_free(p.x);
  qel_buffer_free(&p.crt);
  wipe_free(&p.key);
  return state;
}

qel_pair_state qel_credentials_usable(const char* crt_path, const char* key_path, char* why, size_t why_size) {
  qel_pair_state state = check_pair(crt_path, key_path, true, why, why_size);
  if (state == QEL_PAIR_USABLE) qel_key_file_warn_if_readable(key_path);
  return state;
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
  char why[1024];
  if (check_pair(tmp_crt, tmp_key, false, why, sizeof why) != QEL_PAIR_USABLE) {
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

// Finishes or drops an interrupted switch. False when that could not be
// told now: everything is left as it is for the next start.
static bool recover_switch(const char* tmp_key, const char* tmp_crt) {
  const qel_settings* s = qel_cfg;
  bool have_key = file_exists(tmp_key), have_crt = file_exists(tmp_crt);
  if (!have_key && !have_crt) return true;
  char why[1024];
  qel_pair_state tmp = have_crt ? check_pair(tmp_crt, have_key ? tmp_key : s->host_key_path, false, why, sizeof why)
                                : QEL_PAIR_NO_FILE;
  if (tmp == QEL_PAIR_UNREAD) return false;
  if (tmp == QEL_PAIR_USABLE) {
    qel_log_write(FN, QEL_LOG_INFO, "QEL00132", 0, false,
                  "Completing the interrupted switch to the new host certificate %s and key %s", s->host_cert_path,
                  s->host_key_path);
    if ((!have_key || plat_file_move(tmp_key, s->host_key_path, PLAT_MOVEFILE_REPLACE_EXISTING) == 0) &&
        plat_file_move(tmp_crt, s->host_cert_path, PLAT_MOVEFILE_REPLACE_EXISTING) == 0)
      return true;
  }
  qel_log_write(FN, QEL_LOG_INFO, "QEL00133", 0, false, "Removing the incomplete new host credentials %s and %s",
                tmp_crt, tmp_key);
  remove_file(tmp_key);
  remove_file(tmp_crt);
  return true;
}

// A pair that does not belong together is never used: without it the host
// provisions again. A file that is missing or cannot be read at all, or a
// pair that could not be checked now, is left alone.
static void drop_mismatched_pair() {
  const qel_settings* s = qel_cfg;
  char why[1024];
  if (check_pair(s->host_cert_path, s->host_key_path, false, why, sizeof why) != QEL_PAIR_FAULTY) return;
  qel_log_write(FN, QEL_LOG_ERROR, "QEL00131", 0, false,
                "Host certificate %s and key %s do not belong together (%s); removing them so that the host "
                "provisions again",
                s->host_cert_path, s->host_key_path, why);
  plat_file_delete(s->host_key_path);
  plat_file_delete(s->host_cert_path);
}

void qel_credentials_check() {
  const qel_settings* s = qel_cfg;
  char* tmp_key = qel_path_join(s->shared_dir, "tmp_key.pem");
  char* tmp_crt = qel_path_join(s->shared_dir, "tmp_crt.pem");
  const char* leftovers_of[] = {s->host_key_path, s->host_cert_path, tmp_key, tmp_crt};
  for (const char* path : leftovers_of) qel_path_remove_write_leftovers(path);
  // A switch not yet told finished or dropped leaves the host's own pair
  // half new: it is looked at only once the switch is settled.
  if (recover_switch(tmp_key, tmp_crt)) drop_mismatched_pair();
  qel_xfree(tmp_key);
  qel_xfree(tmp_crt);
}
