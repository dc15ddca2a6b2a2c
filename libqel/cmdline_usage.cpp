// The usage text of both programs ("help" and "ext-help").
#include <cstring>

#include "libqel/cmdline.h"

// A printf format whose conversions are numbered, so each argument is picked by its position and
// not by its order of use. %1$s is the program name, %2$s the description and %3$s the default
// controller host. %4$u, %5$u and %6$u are the exit code and the two provisioning retry times, all
// filled by qel_config_usage. Adding a conversion means adding its argument there at the matching
// position.
static const char USAGE[] =
    "Usage: %1$s [command] [options]\n\n"
    "Available commands and their options:\n\n"
    "configure    Updates and persists the listed options and quits. Omitted options keep\n"
    "             their configured values or defaults. The running %2$s service must be\n"
    "             restarted for new settings to take effect. Only these options are saved:\n"
    "    --host, -H <name>          controller host (default: %3$s)\n"
    "    --port, -P <number>        controller port, 0 to 65535 (default 0 = protocol\n"
    "                               default, normally 443)\n"
    "    --backup-host, -BH <name>  backup controller host, used when the primary\n"
    "                               controller host is unavailable\n"
    "    --backup-port, -BP <number> backup controller port\n"
    "    --direct-transport <0|1>   0 = only the controller host for data transport;\n"
    "                               1 = direct transport to ingestion services where\n"
    "                               possible (the default)\n"
    "    --host-type, -t <type>     unknown, standalone, amazon_ec2, cloudstack, ms_azure or\n"
    "                               amazon_ecs; \"unknown\" (the default) detects the type by\n"
    "                               probing the instance metadata services; a configured\n"
    "                               type prevents probing and uses only that type's\n"
    "                               metadata service (none for standalone)\n"
    "    --proxy <0|1|URL>          0 = direct connection (the default); 1 = the default\n"
    "                               WinHTTP proxy settings; URL = that proxy, types\n"
    "                               http:// (default), socks4://, socks4a://, socks5://\n"
    "                               and socks5h://\n"
    "    --key <key>                the provisioning key, used only while provisioning\n"
    "                               (default empty)\n"
    "    --local-log-mb <N>         at most N MB of local debug logging in the program\n"
    "                               directory; 0 = log only until the first successful\n"
    "                               check-in\n\n"
    "provision    Performs only the provisioning phase and quits. Provisioning an already\n"
    "             provisioned client is an error. Exit code %4$u (EAGAIN) is returned when\n"
    "             provisioning fails because of an asset claim error.\n"
    "    --prov-timeout <N>, --no-block  seconds to retry provisioning (default %5$u s for\n"
    "                               asset claim errors and %6$u s for other non-terminal\n"
    "                               errors unless the service overrides them; at least\n"
    "                               one attempt is made; 0 or --no-block: one attempt)\n"
    "             Any configure option may be used but is not persisted.\n\n"
    "validate     Compares the given API key with the one used during provisioning.\n"
    "    --key <key>\n\n"
    "version      Prints the version.\n"
    "help         Prints this help.\n"
    "ext-help     Prints the extended help.\n\n";

// Written with fputs and never used as a format, so a '%' in this text would print as it stands.
// The doubled backslashes in the register path print as single ones.
static const char EXTENDED[] =
    "Other commands and options:\n\n"
    "print-config     Prints the configuration.\n"
    "print-metadata   Prints the host metadata.\n"
    "print-prov-meta  Prints the provisioning metadata.\n\n"
    "    --log-level, -l <level>    d[ebug], t[race], i[nfo], w[arning], e[rror] or\n"
    "                               c[ritical]; the debug level also enables crash dumps\n"
    "                               when not otherwise forbidden\n"
    "    --instance-index, -i <N>   remote collectors only\n"
    "    --slave-mode, -s\n"
    "    --root-dir <path>\n"
    "    --share-dir <path>\n"
    "    --base-reg-path <path>     for example --base-reg-path SOFTWARE\\Vantrel\\tarvo1\n"
    "    --comp <N>                 compression level 0..9\n"
    "    --no-https-verify-server   (unsafe, for proxy/firewall troubleshooting only)\n"
    "    --debug-http\n"
    "  In agent mode only:\n"
    "    --inst-type <host|role>    provision as that instance type. Role identities are\n"
    "                               deprecated; use the autoclaim feature instead.\n\n";

// Prints the usage to out with the program's own file name in it. When extended is set, it adds
// the other commands and options after the usage.
void qel_config_usage(const char* exe_path, FILE* out, bool extended) {
  // A null exe_path is treated as an empty name, so the scan below and the "%1$s" conversion still
  // get a valid string.
  const char* name = exe_path ? exe_path : "";
  // Keeps only the text after the last '/', '\\' or ':'. For example, "C:\\bin\\qel.exe" becomes
  // "qel.exe". A path that ends in a separator leaves an empty name.
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
  // A null description is printed as empty text. The last three numbers fill %4$u, %5$u and %6$u
  // in that order, so they must stay in step with the usage text.
  fprintf(out, USAGE, name, qel_config_description() ? qel_config_description() : "",
          qel_config_default_controller_host(), 11u, 900u, 120u);
  // The extended text goes after the whole usage, so "ext-help" shows the basic commands first.
  if (extended) fputs(EXTENDED, out);
}
