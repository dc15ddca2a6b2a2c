// Proxy discovery from the machine's default WinHTTP configuration: the
// HTTP, HTTPS and generic proxies of the proxy list and the bypass list as a
// PCRE pattern. Read under the process lock; once read, never changed.
#include "libqel/proxy.h"

#include <pcre.h>

#include <cstring>

#include "libqel/alloc.h"
#include "libqel/buffer.h"
#include "libqel/lock.h"
#include "libqel/log.h"
#include "libqel/windows/wnq_system.h"
#include "platform/plat_winhttp.h"

// The imported proxy state. import_winhttp_proxy fills it under the process lock, and only
// wnq_socket_proxy_forget resets it. imported is set only after a read succeeds, so a failed read
// is tried again at the next lookup.
static struct {
  bool imported;
  char* http;
  char* https;
  char* generic;
  pcre* bypass;
} g_proxy;

// WinHTTP's proxy and bypass lists are split on semicolons and ASCII whitespace. A run of
// separators counts as one, so an empty entry is never produced.
static bool is_separator(char16_t c) {
  return c == u';' || c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Finds the next entry at or after *pos; false at the end of the list.
static bool next_entry(const char16_t* list, size_t* pos, size_t* start, size_t* len) {
  // On return *pos sits just past the entry, so the next call resumes there. Example: for "a;;b"
  // the first call gives start 0, len 1 and pos 1; the second skips ";;" and gives start 3, len 1.
  size_t i = *pos;
  while (list[i] && is_separator(list[i])) i++;
  if (!list[i]) return false;
  *start = i;
  while (list[i] && !is_separator(list[i])) i++;
  *len = i - *start;
  *pos = i;
  return true;
}

// Compares only the first strlen(prefix) characters and folds ASCII A-Z in text to lower case, so
// prefix must be lower case to match. Example: "HTTP=proxy:80" matches "http=", while "https=x"
// does not, because its fifth character is 's', not '='.
static bool wide_prefix_ci(const char16_t* text, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  if (len < n) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = text[i] >= u'A' && text[i] <= u'Z' ? (char16_t) (text[i] + 32) : text[i];
    if (c != (char16_t) prefix[i]) return false;
  }
  return true;
}

static char* wide_to_utf8(const char16_t* text, size_t len) {
  // The capacity allows three UTF-8 bytes per UTF-16 unit plus the terminator. A failed conversion
  // yields an empty string, not NULL.
  uint32_t capacity = (uint32_t) len * 3 + 1;
  char* out = (char*) qel_xmalloc(capacity);
  if (qel_utf8_from_wide(text, (int32_t) len, out, capacity) == 0) out[0] = '\0';
  return out;
}

static void take_proxy_entries(const char16_t* list) {
  size_t pos = 0, start, len;
  // Stops as soon as all three slots are filled. For each slot the first matching entry wins and
  // later duplicates are ignored. An entry holding '=' with another scheme, such as "ftp=host",
  // fills nothing.
  while ((!g_proxy.http || !g_proxy.https || !g_proxy.generic) && next_entry(list, &pos, &start, &len)) {
    const char16_t* e = list + start;
    bool has_eq = false;
    for (size_t i = 0; i < len; i++) has_eq = has_eq || e[i] == u'=';
    if (!g_proxy.http && wide_prefix_ci(e, len, "http="))
      g_proxy.http = wide_to_utf8(e + 5, len - 5);
    else if (!g_proxy.https && wide_prefix_ci(e, len, "https="))
      g_proxy.https = wide_to_utf8(e + 6, len - 6);
    else if (!g_proxy.generic && !has_eq)
      g_proxy.generic = wide_to_utf8(e, len);
  }
}

static void apply_proxy_info(const plat_winhttp_proxy_info* info) {
  // Only a named-proxy configuration with a non-empty list is used. Anything else leaves every
  // slot NULL, which means direct connections.
  if (info->access_type != PLAT_WINHTTP_ACCESS_NAMED_PROXY || !info->proxy || !info->proxy[0]) return;
  take_proxy_entries(info->proxy);
  // Example: from "proxy:8080;https=sec:443", generic is "proxy:8080" and https is "sec:443", so
  // http becomes a copy of "proxy:8080".
  if (!g_proxy.http && g_proxy.generic) g_proxy.http = qel_xstrdup(g_proxy.generic);
  if (!g_proxy.https && g_proxy.generic) g_proxy.https = qel_xstrdup(g_proxy.generic);
  if (!g_proxy.http && !g_proxy.https && !g_proxy.generic) {
    qel_log_write("import_winhttp_proxy", QEL_LOG_WARNING, "WNQ00394", 0, false,
                  "No supported proxies found in WinHTTP proxy config");
    return;
  }
  // The bypass list is compiled only when at least one proxy was found.
  g_proxy.bypass = bypass_list_to_regex(info->proxy_bypass);
}

void import_winhttp_proxy() {
  // The flag check and the fill both happen under the process lock, so concurrent first lookups
  // read the configuration once.
  qel_lock_process();
  if (g_proxy.imported) {
    qel_unlock_process();
    return;
  }
  const char* failed = nullptr;
  plat_hmodule lib = plat_winhttp_load_library("WINHTTP.DLL");
  if (!lib) lib = plat_winhttp_load_library("WINHTTP5.DLL");
  plat_winhttp_get_default_proxy_fn get = nullptr;
  plat_winhttp_proxy_info info = {};
  if (!lib) failed = "LoadLibraryA";
  else if (!(get = (plat_winhttp_get_default_proxy_fn) plat_winhttp_get_proc_address(
                 lib, "WinHttpGetDefaultProxyConfiguration")))
    failed = "GetProcAddress";
  else if (!get(&info))
    failed = "WinHttpGetDefaultProxyConfiguration";
  // On success the list strings are released after apply_proxy_info has copied their contents. On
  // failure imported stays false and the failing step is logged.
  if (!failed) {
    apply_proxy_info(&info);
    g_proxy.imported = true;
    plat_winhttp_global_free(info.proxy);
    plat_winhttp_global_free(info.proxy_bypass);
  } else {
    qel_log_write(__func__, QEL_LOG_WARNING, "WNQ00393", (int) plat_last_error(), true,
                  "Unable to extract WinHTTP proxy settings: %s", failed);
  }
  if (lib) plat_winhttp_free_library(lib);
  qel_unlock_process();
}

static void pattern_add(qel_buffer* out, const char* text) {
  qel_buffer_append(out, (uint32_t) strlen(text), text);
}

static void pattern_add_entry(qel_buffer* out, const char16_t* e, size_t len) {
  // A "<local>" entry, in any case, becomes a character class of letters, digits, '-' and '_',
  // which matches host names without dots.
  if (len == 7 && wide_prefix_ci(e, len, "<local>")) {
    pattern_add(out, "[0-9A-Za-z-_]+");
    return;
  }
  // '*' becomes ".*", any unit at or above 127 becomes ".", ASCII letters and digits pass through,
  // and every other character is backslash-escaped. Example: "*.lan" becomes ".*\.lan".
  for (size_t i = 0; i < len; i++) {
    char16_t c = e[i];
    char one[3] = {'\\', (char) c, '\0'};
    if (c == u'*') pattern_add(out, ".*");
    else if (c >= 127) pattern_add(out, ".");
    else if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
      pattern_add(out, one + 1);
    else
      pattern_add(out, one);
  }
}

// The entries are joined as alternatives inside "^(...)$", so a host must match one whole entry.
// Example: "localhost;*.lan" gives "^(localhost|.*\.lan)$". The last append adds the terminating
// NUL.
char* wnq_socket_bypass_pattern(const char16_t* list) {
  if (!list || !list[0]) return nullptr;
  qel_buffer out = {};
  pattern_add(&out, "^(");
  size_t pos = 0, start, len;
  bool first = true;
  while (next_entry(list, &pos, &start, &len)) {
    if (!first) pattern_add(&out, "|");
    first = false;
    pattern_add_entry(&out, list + start, len);
  }
  pattern_add(&out, ")$");
  qel_buffer_append(&out, 1, "");
  return (char*) out.data;
}

pcre* bypass_list_to_regex(const char16_t* list) {
  char* pattern = wnq_socket_bypass_pattern(list);
  if (!pattern) return nullptr;
  const char* error = nullptr;
  int code = 0, offset = 0;
  pcre* re = pcre_compile2(pattern, 0, &code, &error, &offset, nullptr);
  // A failed compile is logged with the pattern and the offset and returns NULL.
  // wnq_socket_get_host_proxy then applies no bypass.
  if (!re)
    qel_log_write(__func__, QEL_LOG_ERROR, "WNQ00395", 0, false,
                  "Unable to compile regex \"%s\": at pos %d: (%d) %s", pattern, offset, code,
                  error ? error : "");
  qel_xfree(pattern);
  return re;
}

const char* wnq_socket_get_host_proxy(const char* host, bool https) {
  // After a successful import this call is only a locked flag check. The returned text stays owned
  // by g_proxy.
  import_winhttp_proxy();
  const char* candidate = https ? g_proxy.https : g_proxy.http;
  if (!candidate) return nullptr;
  if (g_proxy.bypass) {
    int ovector[30];
    // Any non-negative result is a match, which means a direct connection. The offsets written to
    // ovector are not read.
    if (pcre_exec(g_proxy.bypass, nullptr, host, (int) strlen(host), 0, 0, ovector, 30) >= 0) {
      qel_log_write(__func__, QEL_LOG_TRACE, "WNQ00396", 0, false,
                    "Host \"%s\" matches proxy bypass list", host);
      return nullptr;
    }
  }
  return candidate;
}

// Frees the strings and the compiled pattern and zeroes everything, including imported. Pointers
// returned earlier by wnq_socket_get_host_proxy no longer point to valid text after this.
void wnq_socket_proxy_forget() {
  qel_lock_process();
  qel_xfree(g_proxy.http);
  qel_xfree(g_proxy.https);
  qel_xfree(g_proxy.generic);
  if (g_proxy.bypass) pcre_free(g_proxy.bypass);
  g_proxy = {};
  qel_unlock_process();
}
