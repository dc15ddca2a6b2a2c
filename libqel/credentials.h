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

// True when the first certificate of crt_path and the private key of
// key_path load and belong together. why (may be NULL) receives what was
// wrong otherwise.
bool qel_credentials_match(const char* crt_path, const char* key_path, char* why, size_t why_size);

// Puts a newly provisioned pair (tmp_key, tmp_crt) in place of the host's
// key and certificate: first the key, then the certificate, each by one
// rename, after checking that they belong together. False, with both
// temporary files removed and the host's pair untouched, when they do not
// or the first rename fails; a failed second rename is finished at the next
// start-up (qel_credentials_check). *key_moved tells whether the host's key
// was replaced (its identity changed) either way.
bool qel_credentials_switch(const char* tmp_key, const char* tmp_crt, bool* key_moved);

// Start-up check of the host's pair (agent and remote mode with HTTPS).
void qel_credentials_check();

// Checks a certificate file and its key file before they are presented:
// each can be read and holds what it should (a PEM certificate; a PEM
// private key without a pass phrase), the key is the certificate's, and the
// certificate is within its dates by this host's clock. Otherwise why names
// the file that is wrong and how; a file that could not be read for lack of
// resources (EMFILE, ENFILE, ENOMEM, EINTR) says nothing of the pair.
enum qel_pair_state { QEL_PAIR_USABLE, QEL_PAIR_FAULTY, QEL_PAIR_UNREAD };
qel_pair_state qel_credentials_usable(const char* crt_path, const char* key_path, char* why, size_t why_size);

// A certificate time as OpenSSL prints it ("Dec  1 00:00:00 2099 GMT");
// NULL for now. out holds at least QEL_CERT_TIME_TEXT bytes.
enum { QEL_CERT_TIME_TEXT = 64 };
void qel_credentials_time_text(const asn1_string_st* time, char* out, size_t size);
