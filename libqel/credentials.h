// The host certificate and key as one pair. A certificate is only ever used
// with the key that belongs to it: re-provisioning switches the pair from
// complete temporary files, and start-up finishes a switch that a kill
// interrupted, removes what our own writes left half-done, and drops a
// pair that does not belong together so that the host provisions again.
// Callers hold the process and machine locks (the files are shared by every
// process on the machine).
#pragma once
#include <cstddef>

struct asn1_string_st;

// Puts a newly provisioned pair (tmp_key, tmp_crt) in place of the host's
// key and certificate: first the key, then the certificate, each by one
// rename, after checking that they belong together. False, with both
// temporary files removed and the host's pair untouched, when they do not
// or the first rename fails; a failed second rename is finished at the next
// start-up (qel_credentials_check). *key_moved tells whether the host's key
// was replaced (its identity changed) either way. The temporary files are
// our own: a pair that could not be checked now is dropped with them, and
// the caller provisions again.
bool qel_credentials_switch(const char* tmp_key, const char* tmp_crt, bool* key_moved);

// Start-up check of the host's pair (agent and remote mode with HTTPS).
void qel_credentials_check();

// What a look at a certificate file and its key file found. Only the first
// three are answers about the pair; a read, or an OpenSSL step, that failed
// for lack of resources (no descriptor or memory left) says nothing of it,
// and nothing is removed, refused for good or recorded on that answer.
enum qel_pair_state {
  QEL_PAIR_USABLE,   // both read; the key is the certificate's (and within its dates when asked)
  QEL_PAIR_FAULTY,   // both read, and what they hold is wrong
  QEL_PAIR_NO_FILE,  // a file is missing or refuses reading (access, a folder)
  QEL_PAIR_UNREAD,   // not known now: look again later
};

// Checks a certificate file and its key file before they are presented:
// each can be read and holds what it should (a PEM certificate; a PEM
// private key without a pass phrase), the key is the certificate's, and
// both of the certificate's dates can be read and it is within them by this
// host's clock. Otherwise why names the file that is wrong and how. The
// start-up check and the switch use the same check without the dates.
qel_pair_state qel_credentials_usable(const char* crt_path, const char* key_path, char* why, size_t why_size);

// A certificate time as OpenSSL prints it ("Dec  1 00:00:00 2099 GMT");
// NULL for now. out holds at least QEL_CERT_TIME_TEXT bytes.
enum { QEL_CERT_TIME_TEXT = 64 };
void qel_credentials_time_text(const asn1_string_st* time, char* out, size_t size);
