// Address and host-name texts from metadata services and runtimes: numeric
// parsing (which must read back what it writes), classification into the
// address lists with prefixes, MAC texts, host-name checks and first lines.
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "fuzz/support/fuzz_env.h"
#include "libqel/cloud.h"
#include "libqel/dict.h"
#include "libqel/host_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx_fuzz::setup();
  std::vector<std::string> p = qx_fuzz::pieces(data, size);
  qel_buffer bufs[QEL_HOST_LIST_COUNT] = {};
  qel_host_addr_lists lists;
  qel_host_addr_lists_bind(&lists, bufs);
  qel_buffer macs = {};
  for (size_t i = 0; i < p.size(); i++) {
    const std::string& text = p[i];
    sockaddr_storage a, b;
    if (qel_host_ip_aton(text.c_str(), &a)) {
      char out[128];
      if (!qel_host_ip_ntoa(&a, out, sizeof out)) __builtin_trap();
      if (!qel_host_ip_aton(out, &b) || qel_host_classify_addr(&a) != qel_host_classify_addr(&b))
        __builtin_trap();
    }
    const char* prefix = i + 1 < p.size() && p[i + 1].size() < 8 ? p[i + 1].c_str() : nullptr;
    qel_host_add_metadata_text_addr(text.c_str(), prefix, &lists);
    qel_host_add_mac_text(text.c_str(), &macs);
    qel_host_is_valid_hostname(text.c_str());
    std::string copy = text;
    qel_host_first_line(&copy[0], (i & 1) != 0);
  }
  qel_dict::dict d;
  qel_host_add_addresses(&d, &lists, true, false);
  qel_dict_add_lines(&d, "macs", &macs, nullptr);
  for (qel_buffer& buf : bufs) qel_buffer_free(&buf);
  qel_buffer_free(&macs);
  return 0;
}
