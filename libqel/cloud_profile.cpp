// The item lists of each cloud's instance metadata service: which paths
// give which dictionary keys (see the index table in fetch_api_metadata).
#include <cstring>

#include "libqel/cloud.h"
#include "libqel/config.h"

// Fills a profile record with the metadata paths each supported cloud answers on. `items` holds
// per-host paths at fixed indexes; the same index gives the same dictionary key on every cloud.
// `iface_items` holds per-interface paths with one `%s` for the interface. Azure's `ipv4_items`
// and `ipv6_items` take two: interface, then address. `qel_host_init_cloud_profile` zeroes the
// record first, so every index a cloud does not set stays NULL, and only Azure puts a request
// header line in `header`; `qel_host_free_cloud_profile` releases that buffer.
#define EC2_MD "/latest/meta-data/"
#define EC2_MAC EC2_MD "network/interfaces/macs/%s/"
#define AZ_COMPUTE "/metadata/instance/compute/"
#define AZ_IF "/metadata/instance/network/interface/"
// Query appended to most Azure paths; the zone path carries its own api-version instead.
#define AZ_TEXT "?api-version=2017-08-01&format=text"

// EC2 leaves items 6 to 9 and 12 to 14 unset, so those keys are never asked for on EC2.
static void ec2_profile(qel_cloud_profile* p) {
  p->items[0] = EC2_MD "public-hostname";
  p->items[1] = EC2_MD "local-hostname";
  p->items[2] = EC2_MD "instance-id";
  p->items[3] = EC2_MD "instance-type";
  p->items[4] = EC2_MD "ami-id";
  p->items[5] = EC2_MD "placement/availability-zone";
  p->items[10] = EC2_MD "public-ipv4";
  p->items[11] = EC2_MD "local-ipv4";
  // The interface listing itself, with no `%s`, unlike the per-interface paths below.
  p->items[15] = EC2_MD "network/interfaces/macs/";
  p->iface_items[0] = EC2_MAC "vpc-id";
  p->iface_items[1] = EC2_MAC "owner-id";
  p->iface_items[2] = EC2_MAC "mac";
  p->iface_items[4] = EC2_MAC "public-ipv4s";
  p->iface_items[5] = EC2_MAC "local-ipv4s";
  p->iface_items[7] = EC2_MAC "ipv6s";
}

static void cloudstack_profile(qel_cloud_profile* p) {
  p->items[0] = EC2_MD "public-hostname";
  p->items[1] = EC2_MD "local-hostname";
  p->items[2] = EC2_MD "instance-id";
  p->items[3] = EC2_MD "service-offering";
  p->items[5] = EC2_MD "availability-zone";
  p->items[8] = EC2_MD "cloud-identifier";
  p->items[10] = EC2_MD "public-ipv4";
  p->items[11] = EC2_MD "local-ipv4";
}

static void azure_profile(qel_cloud_profile* p) {
  static const char line[] = "Metadata: true";
  // "Metadata: true" is 14 characters; `sizeof` is 15, so 15 bytes are appended and the length is
  // cut back to 14 on the next line.
  qel_buffer_append(&p->header, sizeof line, line);
  p->header.length--;  // the NUL stays behind the text
  p->items[1] = AZ_COMPUTE "name" AZ_TEXT;
  p->items[2] = AZ_COMPUTE "vmId" AZ_TEXT;
  p->identity[2] = 1;  // the VM id is also the host's identity token
  p->items[3] = AZ_COMPUTE "vmSize" AZ_TEXT;
  p->items[5] = AZ_COMPUTE "zone?api-version=2017-12-01&format=text";
  p->items[6] = AZ_COMPUTE "location" AZ_TEXT;
  p->items[7] = AZ_COMPUTE "subscriptionId" AZ_TEXT;
  p->items[14] = AZ_COMPUTE "resourceGroupName" AZ_TEXT;
  p->items[15] = AZ_IF AZ_TEXT;
  p->iface_items[2] = AZ_IF "%s/macAddress" AZ_TEXT;
  p->iface_items[3] = AZ_IF "%s/ipv4/ipAddress/" AZ_TEXT;
  p->iface_items[6] = AZ_IF "%s/ipv6/ipAddress/" AZ_TEXT;
  p->ipv4_items[0] = AZ_IF "%s/ipv4/ipAddress/%s/publicIpAddress" AZ_TEXT;
  p->ipv4_items[1] = AZ_IF "%s/ipv4/ipAddress/%s/privateIpAddress" AZ_TEXT;
  p->ipv6_items[0] = AZ_IF "%s/ipv6/ipAddress/%s/publicIpAddress" AZ_TEXT;
  p->ipv6_items[1] = AZ_IF "%s/ipv6/ipAddress/%s/privateIpAddress" AZ_TEXT;
}

void qel_host_init_cloud_profile(uint32_t type, qel_cloud_profile* p) {
  // Zeroing drops whatever the header buffer pointed to without freeing it, so a profile that
  // still owns a header must go through `qel_host_free_cloud_profile` before it is set up again.
  // Any other host type gets only its type and all-NULL paths.
  memset(p, 0, sizeof *p);
  p->type = type;
  if (type == QEL_HOST_TYPE_AMAZON_EC2) ec2_profile(p);
  else if (type == QEL_HOST_TYPE_CLOUDSTACK) cloudstack_profile(p);
  else if (type == QEL_HOST_TYPE_MS_AZURE) azure_profile(p);
}

void qel_host_free_cloud_profile(qel_cloud_profile* p) {
  // The whole capacity is cleared, not just the length, so bytes past the current text are wiped
  // as well.
  if (p->header.data) memset(p->header.data, 0, p->header.capacity);  // may hold a session token
  qel_buffer_free(&p->header);
}
