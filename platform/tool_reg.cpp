// qx-reg: reads and changes the stand-in registry, for tests and operators.
//
//   qx-reg query  KEY [/v NAME | /ve] [/s]
//   qx-reg add    KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   qx-reg delete KEY [/v NAME | /ve | /va] [/f]
//   qx-reg export KEY [FILE]
//
// KEY is a path below HKEY_LOCAL_MACHINE, with or without a leading "HKLM\"
// or "HKEY_LOCAL_MACHINE\". TYPE is REG_SZ (the default), REG_EXPAND_SZ,
// REG_MULTI_SZ (items separated by the two characters \0), REG_DWORD and
// REG_QWORD (decimal or 0x hex), REG_BINARY (hex digits). /reg:32 and
// /reg:64 are accepted (the stand-in keeps one view); /f is accepted.
// Exit status 0 on success, 1 on any error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "platform/plat_message.h"
#include "platform/plat_registry.h"

// Filled by reg_parse. The texts point into argv, and key is already stripped of its root prefix.
struct reg_args {
  const char* op;
  std::string key;
  const char* value;  // NULL: no value named
  bool default_value;
  bool all_values;
  bool recurse;
  const char* type;
  const char* data;
  const char* file;
};

// Prints the system message for err with CR and LF removed, each UTF-16 unit narrowed to a char.
// Returns 1 so that callers can pass it on as the exit status.
static int reg_fail(const char* what, uint32_t err) {
  char16_t wide[512];
  uint32_t n = plat_format_message(PLAT_MESSAGES_SYSTEM, err, wide, 512);
  std::string text;
  for (uint32_t i = 0; i < n; i++)
    if (wide[i] != u'\r' && wide[i] != u'\n') text += (char)wide[i];
  fprintf(stderr, "qx-reg: %s: (%u) %s\n", what, err, text.c_str());
  return 1;
}

static int reg_usage() {
  fprintf(stderr,
          "usage: qx-reg query KEY [/v NAME | /ve] [/s]\n"
          "       qx-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
          "       qx-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
          "       qx-reg export KEY [FILE]\n");
  return 1;
}

// Removes HKEY_LOCAL_MACHINE or HKLM, in any case, only when a backslash or the end follows.
// "HKLM" gives the root "", "hklm\A" gives "A", and "HKLMX\A" is kept whole.
static std::string reg_strip_root(const char* key) {
  static const char* prefixes[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
  for (const char* p : prefixes) {
    size_t n = strlen(p);
    if (strncasecmp(key, p, n) == 0 && (key[n] == '\0' || key[n] == '\\'))
      return key[n] ? key + n + 1 : "";
  }
  return key;
}

// Options may start with / or - and match case-insensitively.
static bool reg_opt(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0;
}

static bool reg_parse(int argc, char** argv, reg_args* a) {
  if (argc < 3) return false;
  *a = reg_args{argv[1], reg_strip_root(argv[2]), nullptr, false, false, false, nullptr,
                nullptr, nullptr};
  // /v, /t and /d consume the next argument, and a repeated one overrides the earlier one. As the
  // last word they have no argument and fall through: they end as a usage error, or become the
  // file for export. For export, the first other word is the file, and any further word fails.
  for (int i = 3; i < argc; i++) {
    const char* s = argv[i];
    bool has_next = i + 1 < argc;
    if (reg_opt(s, "v") && has_next) a->value = argv[++i];
    else if (reg_opt(s, "t") && has_next) a->type = argv[++i];
    else if (reg_opt(s, "d") && has_next) a->data = argv[++i];
    else if (reg_opt(s, "ve")) a->default_value = true;
    else if (reg_opt(s, "va")) a->all_values = true;
    else if (reg_opt(s, "s")) a->recurse = true;
    else if (reg_opt(s, "f") || reg_opt(s, "reg:32") || reg_opt(s, "reg:64")) continue;
    else if (strcmp(a->op, "export") == 0 && !a->file) a->file = s;
    else return false;
  }
  return true;
}

// ---- value text ----

static const struct {
  const char* name;
  uint32_t type;
} k_types[] = {{"REG_NONE", PLAT_REG_NONE},         {"REG_SZ", PLAT_REG_SZ},
               {"REG_EXPAND_SZ", PLAT_REG_EXPAND_SZ}, {"REG_BINARY", PLAT_REG_BINARY},
               {"REG_DWORD", PLAT_REG_DWORD},       {"REG_MULTI_SZ", PLAT_REG_MULTI_SZ},
               {"REG_QWORD", PLAT_REG_QWORD}};

// Type numbers not in k_types show as REG_UNKNOWN.
static const char* reg_type_name(uint32_t type) {
  for (const auto& t : k_types)
    if (t.type == type) return t.name;
  return "REG_UNKNOWN";
}

// Compares case-insensitively, so reg_dword is accepted.
static bool reg_type_parse(const char* name, uint32_t* type) {
  for (const auto& t : k_types) {
    if (strcasecmp(t.name, name) == 0) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. A leading '-' is refused
// because strtoull would wrap it. Trailing text, an empty text, overflow and values above max also
// fail, such as 0x100000000 for REG_DWORD.
static bool reg_parse_number(const char* text, uint64_t max, uint64_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (errno || end == text || *end || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Needs an even count of digits, and an empty text gives empty data. The isxdigit test on the
// first digit refuses pairs that strtol would take, such as "+1". A bad second digit leaves end
// inside the pair.
static bool reg_parse_hex(const char* text, std::string* out) {
  size_t n = strlen(text);
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    long v = strtol(pair, &end, 16);
    if (*end || !isxdigit((unsigned char)pair[0])) return false;
    *out += (char)v;
  }
  return true;
}

// Turns /d text into the bytes stored for the type.
static bool reg_encode(uint32_t type, const char* text, std::string* out) {
  uint64_t v;
  switch (type) {
    case PLAT_REG_DWORD:
    case PLAT_REG_QWORD:
      // The number is parsed into 64 bits, and only its first 4 or 8 bytes are stored.
      if (!reg_parse_number(text, type == PLAT_REG_DWORD ? 0xFFFFFFFFu : UINT64_MAX, &v))
        return false;
      out->assign((const char*)&v, type == PLAT_REG_DWORD ? 4 : 8);  // little-endian host
      return true;
    case PLAT_REG_BINARY:
    case PLAT_REG_NONE:
      return reg_parse_hex(text, out);
    // Items are split at the two characters backslash and 0, so "a\0b" becomes a, NUL, b, NUL,
    // NUL. An empty text stores a single NUL.
    case PLAT_REG_MULTI_SZ:
      for (const char* p = text; *p;) {
        const char* sep = strstr(p, "\\0");
        size_t len = sep ? (size_t)(sep - p) : strlen(p);
        out->append(p, len).push_back('\0');
        p += len + (sep ? 2 : 0);
      }
      out->push_back('\0');
      return true;
    // REG_SZ, REG_EXPAND_SZ and any other type store the text with its NUL.
    default:
      out->assign(text).push_back('\0');
      return true;
  }
}

// The text query shows for a stored value.
static std::string reg_decode(uint32_t type, const std::string& data) {
  char buf[32];
  std::string s;
  // Numbers show in hex only when the data has the exact size. Otherwise they fall through to the
  // byte dump.
  if ((type == PLAT_REG_DWORD && data.size() == 4) || (type == PLAT_REG_QWORD && data.size() == 8)) {
    uint64_t v = 0;
    memcpy(&v, data.data(), data.size());
    snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
  }
  // Trailing NULs are dropped and inner ones are shown as \0. So a REG_MULTI_SZ prints in the same
  // form that add accepts.
  if (type == PLAT_REG_SZ || type == PLAT_REG_EXPAND_SZ || type == PLAT_REG_MULTI_SZ) {
    std::string t = data;
    while (!t.empty() && t.back() == '\0') t.pop_back();
    for (char c : t) s += c ? std::string(1, c) : std::string("\\0");
    return s;
  }
  // All other types print as upper-case hex pairs with no separator.
  for (unsigned char c : data) {
    snprintf(buf, sizeof buf, "%02X", c);
    s += buf;
  }
  return s;
}

// ---- walking keys ----

struct reg_value {
  std::string name;
  uint32_t type;
  std::string data;
};

// Reads the value at index; PLAT_ERROR_NO_MORE_ITEMS past the end.
static uint32_t reg_value_at(plat_hkey key, uint32_t index, reg_value* out) {
  // Static to keep 16 KB off the stack. The name is copied into out before the next call reuses
  // the buffer.
  static char name[16384];
  uint32_t name_len = sizeof name, size = 0;
  // Enumeration gives the name, type and data size. The data is then read by name into a buffer of
  // that size.
  uint32_t err = plat_reg_enum_value(key, index, name, &name_len, &out->type, nullptr, &size);
  if (err) return err;
  out->name = name;
  out->data.assign(size, '\0');
  return plat_reg_query_value(key, name, nullptr, out->data.data(), &size);
}

static uint32_t reg_subkey_at(plat_hkey key, uint32_t index, std::string* out) {
  char name[256];
  uint32_t len = sizeof name;
  uint32_t err = plat_reg_enum_key(key, index, name, &len);
  if (!err) *out = name;
  return err;
}

static std::string reg_join(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "\\" + name;
}

static void reg_print_value(const reg_value& v) {
  printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(),
         reg_type_name(v.type), reg_decode(v.type, v.data).c_str());
}

// Prints the key, its values and a blank line. Then it either lists the subkeys by name or, with
// recurse, prints each subtree depth first while this key stays open.
static uint32_t reg_query_key(const std::string& path, bool recurse) {
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, path.c_str(), PLAT_KEY_READ, &key);
  if (err) return err;
  printf("HKEY_LOCAL_MACHINE%s%s\n", path.empty() ? "" : "\\", path.c_str());
  reg_value v;
  uint32_t i = 0;
  for (; (err = reg_value_at(key, i, &v)) == 0; i++) reg_print_value(v);
  printf("\n");
  std::string sub;
  // Reaching the end of the values is normal. Any other error skips the subkey loop and is
  // returned.
  if (err == PLAT_ERROR_NO_MORE_ITEMS) err = 0;
  for (i = 0; !err && (err = reg_subkey_at(key, i, &sub)) == 0; i++) {
    if (recurse) err = reg_query_key(reg_join(path, sub), true);
    else printf("HKEY_LOCAL_MACHINE\\%s\n", reg_join(path, sub).c_str());
  }
  plat_reg_close_key(key);
  return err == PLAT_ERROR_NO_MORE_ITEMS ? 0 : err;
}

// Without /v or /ve, the whole key is listed. Otherwise one value is read in two steps, size then
// data; /ve and /v "" both name the default value.
static int reg_query(const reg_args& a) {
  if (!a.value && !a.default_value) {
    uint32_t err = reg_query_key(a.key, a.recurse);
    return err ? reg_fail("query", err) : 0;
  }
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, a.key.c_str(), PLAT_KEY_READ, &key);
  if (err) return reg_fail("query", err);
  reg_value v;
  v.name = a.value ? a.value : "";
  uint32_t size = 0;
  err = plat_reg_query_value(key, v.name.c_str(), &v.type, nullptr, &size);
  v.data.assign(size, '\0');
  if (!err) err = plat_reg_query_value(key, v.name.c_str(), &v.type, v.data.data(), &size);
  plat_reg_close_key(key);
  if (err) return reg_fail("query", err);
  printf("HKEY_LOCAL_MACHINE\\%s\n", a.key.c_str());
  reg_print_value(v);
  return 0;
}

// ---- changes ----

static int reg_add(const reg_args& a) {
  uint32_t type = PLAT_REG_SZ;
  if (a.type && !reg_type_parse(a.type, &type)) return reg_fail("add: unknown type", 87);
  std::string bytes;
  // Any of /v, /ve, /d or /t writes a value: the default value without /v, and empty data without
  // /d. With none of them, only the key is created. Data is encoded before the key is created, so
  // bad /d data creates nothing.
  bool set_value = a.value || a.default_value || a.data || a.type;
  if (set_value && !reg_encode(type, a.data ? a.data : "", &bytes))
    return reg_fail("add: data does not fit the type", 87);
  plat_hkey key;
  uint32_t err = plat_reg_create_key(PLAT_HKLM, a.key.c_str(), PLAT_KEY_ALL_ACCESS, &key, nullptr);
  if (err) return reg_fail("add", err);
  if (set_value)
    err = plat_reg_set_value(key, a.value ? a.value : "", type, bytes.data(), (uint32_t)bytes.size());
  plat_reg_close_key(key);
  return err ? reg_fail("add", err) : 0;
}

// Reads index 0 again after each deletion and ends only when enumeration reports no more items.
// The first failed deletion stops the loop.
static uint32_t reg_delete_all_values(plat_hkey key) {
  reg_value v;
  uint32_t err;
  while ((err = reg_value_at(key, 0, &v)) == 0)
    if ((err = plat_reg_delete_value(key, v.name.c_str())) != 0) return err;
  return err == PLAT_ERROR_NO_MORE_ITEMS ? 0 : err;
}

static int reg_delete(const reg_args& a) {
  // Without a value option, the key and its whole subtree are deleted, and the root key is refused
  // with error 5. /va takes precedence over /v and /ve.
  if (!a.value && !a.default_value && !a.all_values) {
    if (a.key.empty()) return reg_fail("delete: refusing to delete the root key", 5);
    uint32_t err = plat_reg_delete_tree(PLAT_HKLM, a.key.c_str());
    return err ? reg_fail("delete", err) : 0;
  }
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, a.key.c_str(), PLAT_KEY_ALL_ACCESS, &key);
  if (err) return reg_fail("delete", err);
  err = a.all_values ? reg_delete_all_values(key)
                     : plat_reg_delete_value(key, a.value ? a.value : "");
  plat_reg_close_key(key);
  return err ? reg_fail("delete", err) : 0;
}

// ---- export ----
// One section per key, "[HKEY_LOCAL_MACHINE\path]", then one line per
// value: "name"= (or @= for the default value) followed by "text" for
// REG_SZ, dword:%08x for REG_DWORD, and hex:, hex(TYPE): byte lists for the
// rest. Backslashes and quotes in names and texts are escaped.

static std::string reg_quote(const std::string& s) {
  // Puts a backslash before each backslash and quote, so a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

static void reg_export_value(FILE* f, const reg_value& v) {
  std::string line = v.name.empty() ? "@=" : reg_quote(v.name) + "=";
  // A REG_SZ is written as text only when its single NUL is the last byte. One without a
  // terminator, or with inner NULs, goes to the hex list instead.
  bool terminated = !v.data.empty() && v.data.back() == '\0';
  if (v.type == PLAT_REG_SZ && terminated && v.data.find('\0') == v.data.size() - 1) {
    line += reg_quote(v.data.substr(0, v.data.size() - 1));
  } else if (v.type == PLAT_REG_DWORD && v.data.size() == 4) {
    uint32_t d;
    memcpy(&d, v.data.data(), 4);
    char buf[20];
    snprintf(buf, sizeof buf, "dword:%08x", d);
    line += buf;
  } else {
    char buf[16];
    // REG_BINARY uses plain hex:. Every other type names its number in hex, so type 7 gives
    // hex(7):, followed by comma-separated lower-case bytes.
    snprintf(buf, sizeof buf, v.type == PLAT_REG_BINARY ? "hex:" : "hex(%x):", v.type);
    line += buf;
    for (size_t i = 0; i < v.data.size(); i++) {
      snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", (unsigned char)v.data[i]);
      line += buf;
    }
  }
  fprintf(f, "%s\n", line.c_str());
}

// The same walk as reg_query_key, always recursive, so each parent's section comes before its
// subkeys.
static uint32_t reg_export_key(FILE* f, const std::string& path) {
  plat_hkey key;
  uint32_t err = plat_reg_open_key(PLAT_HKLM, path.c_str(), PLAT_KEY_READ, &key);
  if (err) return err;
  fprintf(f, "[HKEY_LOCAL_MACHINE%s%s]\n", path.empty() ? "" : "\\", path.c_str());
  reg_value v;
  uint32_t i = 0;
  for (; (err = reg_value_at(key, i, &v)) == 0; i++) reg_export_value(f, v);
  fprintf(f, "\n");
  std::string sub;
  if (err == PLAT_ERROR_NO_MORE_ITEMS) err = 0;
  for (i = 0; !err && (err = reg_subkey_at(key, i, &sub)) == 0; i++)
    err = reg_export_key(f, reg_join(path, sub));
  plat_reg_close_key(key);
  return err == PLAT_ERROR_NO_MORE_ITEMS ? 0 : err;
}

// Writes to FILE through a temporary name, or to standard output.
static int reg_export(const reg_args& a) {
  // The export is written to FILE.tmp, which replaces FILE only when the walk, every write and the
  // close all succeeded. Otherwise the temporary file is removed and FILE is not touched. A write
  // failure without a registry error reports error 5.
  std::string tmp = a.file ? std::string(a.file) + ".tmp" : "";
  FILE* f = a.file ? fopen(tmp.c_str(), "w") : stdout;
  if (!f) return reg_fail("export: cannot write the file", 5);
  fprintf(f, "; qx-reg export\n\n");
  uint32_t err = reg_export_key(f, a.key);
  bool written = !ferror(f);
  if (a.file) {
    written = fclose(f) == 0 && written;
    if (err || !written || rename(tmp.c_str(), a.file) != 0) {
      unlink(tmp.c_str());
      if (!err) err = 5;
    }
  }
  return err ? reg_fail("export", err) : 0;
}

int main(int argc, char** argv) {
  reg_args a;
  // The operation name matches case-insensitively. Parse errors and unknown operations print the
  // usage and exit with 1.
  if (!reg_parse(argc, argv, &a)) return reg_usage();
  if (strcasecmp(a.op, "query") == 0) return reg_query(a);
  if (strcasecmp(a.op, "add") == 0) return reg_add(a);
  if (strcasecmp(a.op, "delete") == 0) return reg_delete(a);
  if (strcasecmp(a.op, "export") == 0) return reg_export(a);
  return reg_usage();
}
