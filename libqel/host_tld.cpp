// The top-level domain table that reverse-lookup names are checked against:
// the root zone's country-code labels (two-letter and internationalised, the
// latter in ASCII form) and generic labels from before the new generic
// domains. Sorted by byte value for binary search.
#include <cstring>

#include "libqel/host_addr.h"

// The rows must stay sorted by strcmp order, meaning byte value, because qel_host_is_known_tld
// searches by halving; a row out of place can be missed. All rows are lower-case ASCII, and
// matching is exact, so a label in another case is not found.
static const char* const k_tlds[] = {
    "ac", "ad", "ae", "aero", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "ar", "arpa", "as",
    "asia", "at", "au", "aw", "ax", "az", "ba", "bb", "bd", "be", "bf", "bg", "bh", "bi", "biz",
    "bj", "bm", "bn", "bo", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca", "cat", "cc", "cd", "cf",
    "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "com", "coop", "cr", "cu", "cv", "cw", "cx",
    "cy", "cz", "de", "dj", "dk", "dm", "do", "dz", "ec", "edu", "ee", "eg", "er", "es", "et", "eu",
    "fi", "fj", "fk", "fm", "fo", "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm",
    "gn", "gov", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu",
    "id", "ie", "il", "im", "in", "info", "int", "io", "iq", "ir", "is", "it", "je", "jm", "jo",
    "jobs", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz", "la", "lb",
    "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md", "me", "mg", "mh", "mil",
    "mk", "ml", "mm", "mn", "mo", "mobi", "mp", "mq", "mr", "ms", "mt", "mu", "museum", "mv", "mw",
    "mx", "my", "mz", "na", "name", "nc", "ne", "net", "nf", "ng", "ni", "nl", "no", "np", "nr",
    "nu", "nz", "om", "org", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn", "post", "pr",
    "pro", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se",
    "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "st", "su", "sv", "sx", "sy", "sz",
    "tc", "td", "tel", "tf", "tg", "th", "tj", "tk", "tl", "tm", "tn", "to", "tp", "tr", "travel",
    "tt", "tv", "tw", "tz", "ua", "ug", "uk", "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn",
    "vu", "wf", "ws", "xn--3e0b707e", "xn--45brj9c", "xn--80ao21a", "xn--90a3ac",
    "xn--clchc0ea0b2g2a9gcd", "xn--d1alf", "xn--fiqs8s", "xn--fiqz9s", "xn--fpcrj9c3d",
    "xn--fzc2c9e2c", "xn--gecrj9c", "xn--h2brj9c", "xn--j1amh", "xn--j6w193g", "xn--kprw13d",
    "xn--kpry57d", "xn--l1acc", "xn--lgbbat1ad8j", "xn--mgb9awbf", "xn--mgba3a4f16a",
    "xn--mgba3a4fra", "xn--mgbaam7a8h", "xn--mgbai9azgqp6j", "xn--mgbayh7gpa", "xn--mgbbh1a71e",
    "xn--mgbc0a9azcg", "xn--mgberp4a5d4a87g", "xn--mgberp4a5d4ar", "xn--mgbpl2fh",
    "xn--mgbqly7c0a67fbc", "xn--mgbqly7cvafr", "xn--mgbtf8fl", "xn--mgbtx2b", "xn--mgbx4cd0ab",
    "xn--node", "xn--o3cw4h", "xn--ogbpf8fl", "xn--p1ai", "xn--pgbs0dh", "xn--s9brj9c",
    "xn--wgbh1c", "xn--wgbl6a", "xn--xkc2al3hye2a", "xn--xkc2dl3a5ee0h", "xn--yfro4i67o",
    "xn--ygbi2ammx", "xxx", "ye", "yt", "za", "zm", "zw",
};

bool qel_host_is_known_tld(const char* label) {
  // The search range is half-open, [lo, hi), starting as the whole table.
  size_t lo = 0, hi = sizeof k_tlds / sizeof k_tlds[0];
  while (lo < hi) {
    // Taking half the width from lo keeps mid inside the range without adding lo and hi.
    size_t mid = lo + (hi - lo) / 2;
    int c = strcmp(k_tlds[mid], label);
    if (c == 0) return true;
    // A negative result means the row sorts before the label, so the label can only be above mid.
    // For "zz", every comparison is negative, so lo climbs to the row count and the loop ends. For
    // "aa", every comparison is positive, so hi falls to 0.
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  // The range has emptied without an equal row.
  return false;
}

// The count comes from the array's size, so a row added to the table needs no other change.
size_t qel_host_tld_count() { return sizeof k_tlds / sizeof k_tlds[0]; }
const char* qel_host_tld_at(size_t index) {
  // An index at or past the count gives nullptr instead of a read past the array. Rows come back
  // in table order, which is sorted order.
  return index < qel_host_tld_count() ? k_tlds[index] : nullptr;
}
