// Instance metadata collection of EC2, Azure and CloudStack hosts against
// fake metadata services: the keys each item writes, interfaces and their
// addresses, session tokens for the whole collection, failures.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "libqel/cloud.h"
#include "libqel/dict.h"
#include "libqel/host.h"
#include "libqel/host_addr.h"
#include "tests/unit/test_cloud_support.h"

// Installed as the name-lookup hook for the whole fixture; it answers -2 for every address and
// writes no name, so the collection cannot take its host names from a lookup.
static int no_names(const sockaddr*, socklen_t, char*, size_t) { return -2; }

class CloudCollect : public CloudTest {
 public:
  qel_dict::dict d;
  void SetUp() override {
    CloudTest::SetUp();
    qel_host_set_nameinfo(no_names);
    qx_test::write_file(root->file("net/adapters"), "adapter eth0 up\ninet 10.9.8.7/24\n");
  }
  void TearDown() override {
    qel_host_set_nameinfo(nullptr);
    CloudTest::TearDown();
  }
  // Builds the cloud profile for type, collects into d from host, then frees the profile whether
  // or not the collection succeeded; the result is the collection's own success flag.
  bool collect(uint32_t type, const char* host = nullptr) {
    qel_cloud_profile p;
    qel_host_init_cloud_profile(type, &p);
    // The default is the usual link-local metadata address; the support fixture's test endpoint
    // sends the requests to the fake service's port.
    bool ok = fetch_api_metadata(host ? host : "169.254.169.254", &p, &d);
    qel_host_free_cloud_profile(&p);
    return ok;
  }
  // The string of the first element of key, or "<none>"; lists as "a,b".
  std::string get(const char* key) const {
    for (const auto& e : d.elem()) {
      if (e.key() != key) continue;
      if (e.value().has_str()) return e.value().str();
      std::string out;
      for (const auto& v : e.value().list().elem()) out += (out.empty() ? "" : ",") + v.str();
      return out;
    }
    return "<none>";
  }
  // The keys in the order written (the metadata digest sees this order).
  std::string keys() const {
    std::string out;
    // Joins the keys with commas, keeping repeats, so a key written twice would show up twice in
    // the expected order string.
    for (const auto& e : d.elem()) out += (out.empty() ? "" : ",") + e.key();
    return out;
  }
};

// fixture (JSON) with more items added.
static std::string with_items(const std::string& fixture,
                              std::initializer_list<std::pair<const char*, const char*>> more) {
  // json_object_set_new replaces an item whose path is already in the fixture, so a caller can
  // also override existing answers; the dumped text is freed with free and the parsed document
  // with json_decref.
  json_t* doc = json_loads(fixture.c_str(), 0, nullptr);
  json_t* items = json_object_get(doc, "items");
  for (const auto& [path, value] : more) json_object_set_new(items, path, json_string(value));
  char* text = json_dumps(doc, 0);
  std::string out = text;
  free(text);
  json_decref(doc);
  return out;
}

// The session token the fake service hands out; the EC2 test checks it never appears in the log.
static const char TOKEN[] = "AQAEAcollect-token==";

// A JSON string whose text is itself JSON; the region ends in "\n" and the account id is
// "\r\n123456789012\n999", so reading the first non-empty line gives us-west-2 and 123456789012.
static const char IDENTITY_DOC[] =
    R"("{\"region\": \"us-west-2\\n\", \"accountId\": \"\\r\\n123456789012\\n999\"}")";

// Both parameters are pasted in as raw JSON values: a quoted string becomes the answer's body, and
// an object such as {"status": 403, "body": "no"} makes the service answer with that status.
static std::string ec2_fixture(const char* instance_type = "\"m5.large\"",
                               const char* identity_doc = IDENTITY_DOC) {
  return std::string(R"({"cloud": "ec2", "require_token": true, "token": ")") + TOKEN + R"(", "items": {
    "/latest/meta-data/public-hostname": "54.1.2.3",
    "/latest/meta-data/local-hostname": "ip-10-0-0-5.us-west-2.compute.internal\n",
    "/latest/meta-data/instance-id": "i-0abc",
    "/latest/meta-data/instance-type": )" + instance_type + R"(,
    "/latest/meta-data/placement/availability-zone": "us-west-2a",
    "/latest/meta-data/public-ipv4": "54.1.2.3",
    "/latest/meta-data/local-ipv4": "10.0.0.5",
    "/latest/meta-data/network/interfaces/macs/": "0a:00:00:00:00:01/\n0a:00:00:00:00:02/",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/vpc-id": "vpc-2",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:02/vpc-id": "vpc-1",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/owner-id": "210987654321",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/mac": "0a:00:00:00:00:01",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:02/mac": "0a:00:00:00:00:02",
    "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:02/local-ipv4s": "10.0.1.5\n10.0.1.6\n",
    "/latest/dynamic/instance-identity/document": )" + identity_doc + "}}";
}

// Tokens are asked for once, with the collection's 120 s; "public-hostname"
// answering an address writes no public name; ami-id (404) writes nothing;
// the identity document's texts count as their first lines.
TEST_F(CloudCollect, Ec2ItemsInterfacesAndIdentityDocument) {
  serve("ec2", ec2_fixture());
  ASSERT_TRUE(collect(QEL_HOST_TYPE_AMAZON_EC2)) << log();
  EXPECT_EQ(get("public_hostname"), "<none>");
  // The trailing "\n" of local-hostname is stripped.
  EXPECT_EQ(get("local_hostname"), "ip-10-0-0-5.us-west-2.compute.internal");
  EXPECT_EQ(get("ec2_instance_id"), "i-0abc");
  EXPECT_EQ(get("ec2_instance_type"), "m5.large");
  EXPECT_EQ(get("ec2_ami_id"), "<none>");
  EXPECT_EQ(get("ec2_availability_zone"), "us-west-2a");
  EXPECT_EQ(get("ec2_region"), "us-west-2");
  EXPECT_EQ(get("ec2_account_id"), "123456789012");
  // The identity document's account 123456789012 and interface 01's owner-id 210987654321 both go
  // into account_ids.
  EXPECT_EQ(get("account_ids"), "123456789012,210987654321");
  // Interface 01 gives vpc-2 and interface 02 gives vpc-1, yet the list reads vpc-1,vpc-2.
  EXPECT_EQ(get("ec2_vpc"), "vpc-1,vpc-2");
  // The interface listing "0a:00:00:00:00:01/\n0a:00:00:00:00:02/" loses its trailing slashes.
  EXPECT_EQ(get("macs"), "0a:00:00:00:00:01,0a:00:00:00:00:02");
  EXPECT_EQ(get("public_ipv4"), "54.1.2.3");
  EXPECT_EQ(get("local_ipv4"), "10.0.0.5,10.0.1.5,10.0.1.6,10.9.8.7");
  EXPECT_EQ(get("local_ipv4_net"), "10.9.8.0/24");  // only the adapters give networks
  // Each PUT in the service's log is a token request; exactly one with a 120 s TTL shows a single
  // token serves every item of the collection.
  int puts = 0;
  for (const auto& r : requests("ec2")) {
    if (r.find(R"("method": "PUT")") == std::string::npos) continue;
    puts++;
    EXPECT_NE(r.find("X-AWS-EC2-Metadata-Token-TTL-Seconds: 120"), std::string::npos);
  }
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(log_count(TOKEN), 0u);
  EXPECT_EQ(log_count("API metadata extracted successfully"), 1u);
}

// The items the first fixture leaves out: ami-id, and each interface's
// public IPv4 and IPv6 address lists; the keys in their order.
TEST_F(CloudCollect, Ec2AmiAndInterfaceAddressListsInKeyOrder) {
  // Adds ami-id with a trailing newline, a public-ipv4s list for interface 01 and an ipv6s list
  // for interface 02.
  serve("ec2", with_items(ec2_fixture(),
                          {{"/latest/meta-data/ami-id", "ami-0123\n"},
                           {"/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/public-ipv4s",
                            "54.1.2.3\n54.9.9.9\n"},
                           {"/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:02/ipv6s",
                            "2600:1f14::5\nfe80::1\n"}}));
  ASSERT_TRUE(collect(QEL_HOST_TYPE_AMAZON_EC2)) << log();
  EXPECT_EQ(get("ec2_ami_id"), "ami-0123");
  EXPECT_EQ(get("public_ipv4"), "54.1.2.3,54.9.9.9");
  // Interface 02's single ipv6s list is split by address: 2600:1f14::5 lands in public_ipv6 and
  // fe80::1 in local_ipv6.
  EXPECT_EQ(get("public_ipv6"), "2600:1f14::5");
  EXPECT_EQ(get("local_ipv6"), "fe80::1");
  EXPECT_EQ(keys(),
            "local_hostname,ec2_instance_id,ec2_instance_type,ec2_ami_id,ec2_availability_zone,"
            "ec2_region,ec2_account_id,public_ipv4,public_ipv6,local_ipv4,local_ipv6,local_ipv4_net,"
            "ec2_vpc,macs,account_ids");
}

TEST_F(CloudCollect, AFailedItemFailsTheCollection) {
  // Only instance-type fails, with 403; the other items still answer.
  serve("ec2", ec2_fixture(R"({"status": 403, "body": "no"})"));
  EXPECT_FALSE(collect(QEL_HOST_TYPE_AMAZON_EC2));
  EXPECT_EQ(log_count("Could not extract API metadata item '/latest/meta-data/instance-type': response code is 403"),
            1u);
  // Besides the item's own message, the failed collection logs QEL00702 once.
  EXPECT_EQ(log_count("QEL00702"), 1u);
}

// An identity document that cannot be had fails the collection and frees
// its answer (the leak check sees every allocation of the library).
TEST_F(CloudCollect, AFailedIdentityDocumentFailsTheCollectionWithoutLeaking) {
  serve("ec2", ec2_fixture("\"m5.large\"", R"({"status": 403, "body": "no"})"));
  EXPECT_FALSE(collect(QEL_HOST_TYPE_AMAZON_EC2));
  EXPECT_EQ(log_count("'/latest/dynamic/instance-identity/document': response code is 403"), 1u) << log();
  // Counts allocations left unreachable after the failed collection; it must be zero.
  EXPECT_EQ(qx_test::unreachable_allocations(), 0);
}

// AZ and AZ_IF are the compute and network interface item paths; every item path in the Azure
// fixtures ends with the Q query.
#define AZ "/metadata/instance/compute/"
#define AZ_IF "/metadata/instance/network/interface/"
#define Q "?api-version=2017-08-01&format=text"

TEST_F(CloudCollect, AzureUpperCasesUuidsAndWalksInterfaceAddresses) {
  serve("azure", R"({"cloud": "azure", "items": {
    ")" AZ "name" Q R"(": "vm-one",
    ")" AZ "vmId" Q R"(": "0f1e2d3c-aaaa-bbbb-cccc-00112233445f",
    ")" AZ "vmSize" Q R"(": "Standard_B1s",
    ")" AZ "location" Q R"(": "westeurope",
    ")" AZ "subscriptionId" Q R"(": "abcdef01-2345-6789-abcd-ef0123456789",
    ")" AZ "resourceGroupName" Q R"(": "rg-1",
    ")" AZ_IF Q R"(": "0/\n",
    ")" AZ_IF "0/macAddress" Q R"(": "000D3A123456",
    ")" AZ_IF "0/ipv4/ipAddress/" Q R"(": "0/\n",
    ")" AZ_IF "0/ipv4/ipAddress/0/publicIpAddress" Q R"(": "20.1.2.3",
    ")" AZ_IF "0/ipv4/ipAddress/0/privateIpAddress" Q R"(": "10.2.0.4"}})");
  ASSERT_TRUE(collect(QEL_HOST_TYPE_MS_AZURE)) << log();
  EXPECT_EQ(get("local_hostname"), "vm-one");
  // vmId and subscriptionId are written upper-cased.
  EXPECT_EQ(get("ec2_instance_id"), "0F1E2D3C-AAAA-BBBB-CCCC-00112233445F");
  EXPECT_EQ(get("ec2_account_id"), "ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ(get("ec2_region"), "westeurope");
  EXPECT_EQ(get("ec2_instance_type"), "Standard_B1s");
  EXPECT_EQ(get("resource_group"), "rg-1");
  // The bare "000D3A123456" becomes lower-case colon-separated pairs.
  EXPECT_EQ(get("macs"), "00:0d:3a:12:34:56");
  EXPECT_EQ(get("public_ipv4"), "20.1.2.3");
  EXPECT_EQ(get("local_ipv4"), "10.2.0.4,10.9.8.7");
  EXPECT_EQ(log_count("0f1e2d3c"), 0u);  // the VM id is the host's identity token
  // Each request made of the Azure service carries the "Metadata: true" header.
  for (const auto& r : requests("azure")) EXPECT_NE(r.find("Metadata: true"), std::string::npos);
}

// The zone and the IPv6 addresses of each interface, public then private;
// the keys in their order.
TEST_F(CloudCollect, AzureZoneAndIpv6AddressesInKeyOrder) {
  serve("azure", R"({"cloud": "azure", "items": {
    ")" AZ "name" Q R"(": "vm-two",
    ")" AZ "vmId" Q R"(": "vm-id-2",
    ")" AZ "zone?api-version=2017-12-01&format=text" R"(": "2\n",
    ")" AZ_IF Q R"(": "0/\n",
    ")" AZ_IF "0/ipv6/ipAddress/" Q R"(": "0/\n1\n",
    ")" AZ_IF "0/ipv6/ipAddress/0/publicIpAddress" Q R"(": "2603:1000::7",
    ")" AZ_IF "0/ipv6/ipAddress/0/privateIpAddress" Q R"(": "fd00:1::4",
    ")" AZ_IF "0/ipv6/ipAddress/1/privateIpAddress" Q R"(": "fd00:1::5"}})");
  ASSERT_TRUE(collect(QEL_HOST_TYPE_MS_AZURE)) << log();
  EXPECT_EQ(get("ec2_availability_zone"), "2");
  EXPECT_EQ(get("public_ipv6"), "2603:1000::7");
  EXPECT_EQ(get("local_ipv6"), "fd00:1::4,fd00:1::5");
  std::vector<std::string> asked;
  // Keeps each request under an ipv6/ipAddress path, cut to start at its /metadata path.
  for (const auto& r : requests("azure"))
    if (r.find("/ipv6/ipAddress/") != std::string::npos) asked.push_back(r.substr(r.find("/metadata")));
  // Five requests: the listing, then the public and the private address of index 0 and of index 1.
  ASSERT_EQ(asked.size(), 5u);
  // rfind with position 0 tests a prefix: the public address is asked before the private one.
  EXPECT_EQ(asked[1].rfind(AZ_IF "0/ipv6/ipAddress/0/publicIpAddress", 0), 0u) << asked[1];
  EXPECT_EQ(asked[2].rfind(AZ_IF "0/ipv6/ipAddress/0/privateIpAddress", 0), 0u) << asked[2];
  // Items missing from the fixture write no key; local_ipv4 holds only the adapter's address.
  EXPECT_EQ(keys(),
            "local_hostname,ec2_instance_id,ec2_availability_zone,public_ipv6,local_ipv4,local_ipv6,"
            "local_ipv4_net");
}

// Every CloudStack item, the keys in their order.
TEST_F(CloudCollect, CloudStackAtItsServer) {
  serve("cs", R"({"cloud": "cloudstack", "items": {
    "/latest/meta-data/public-hostname": "vm-7.cloud.example\n",
    "/latest/meta-data/local-hostname": "vm-7",
    "/latest/meta-data/availability-zone": "zone-a\r\n",
    "/latest/meta-data/public-ipv4": "54.7.7.7",
    "/latest/meta-data/instance-id": "5e2c6a9b-1111-2222-3333-444455556666",
    "/latest/meta-data/service-offering": "Small Instance",
    "/latest/meta-data/cloud-identifier": "CloudStack-{abc}",
    "/latest/meta-data/local-ipv4": "10.3.0.9"}})",
        "127.0.0.3");
  ASSERT_TRUE(collect(QEL_HOST_TYPE_CLOUDSTACK, "127.0.0.3")) << log();
  // The instance id is upper-cased as on Azure.
  EXPECT_EQ(get("ec2_instance_id"), "5E2C6A9B-1111-2222-3333-444455556666");
  EXPECT_EQ(get("ec2_instance_type"), "Small Instance");
  // service-offering is written twice, as ec2_instance_type and as service_offering;
  // cloud-identifier likewise feeds cloud_id and ec2_vpc.
  EXPECT_EQ(get("service_offering"), "Small Instance");
  EXPECT_EQ(get("cloud_id"), "CloudStack-{abc}");
  EXPECT_EQ(get("ec2_vpc"), "CloudStack-{abc}");
  EXPECT_EQ(get("local_ipv4"), "10.3.0.9,10.9.8.7");
  // Unlike the EC2 case, this public-hostname is a name, not an address, so it is kept with its
  // "\n" stripped.
  EXPECT_EQ(get("public_hostname"), "vm-7.cloud.example");
  EXPECT_EQ(get("local_hostname"), "vm-7");
  // A trailing CR LF is stripped as well.
  EXPECT_EQ(get("ec2_availability_zone"), "zone-a");
  EXPECT_EQ(get("public_ipv4"), "54.7.7.7");
  EXPECT_EQ(keys(),
            "public_hostname,local_hostname,ec2_instance_id,ec2_instance_type,service_offering,"
            "ec2_availability_zone,cloud_id,public_ipv4,local_ipv4,local_ipv4_net,ec2_vpc");
}

// The host metadata collection reaches the instance metadata through the
// sources that the cloud module installs.
TEST_F(CloudCollect, InstalledAsTheHostMetadataSource) {
  // The host's current sources are copied so that they can be put back once qel_cloud_init has
  // replaced them.
  qel_host_sources saved = *qel_host_get_sources();
  qel_cloud_init();
  serve("ec2", ec2_fixture());
  ASSERT_NE(qel_host_get_sources()->fetch_api, nullptr);
  // Goes through the installed hook, which takes the host type instead of a profile, and fills d
  // just as collect does.
  EXPECT_TRUE(qel_host_get_sources()->fetch_api("169.254.169.254", QEL_HOST_TYPE_AMAZON_EC2, &d));
  EXPECT_EQ(get("ec2_instance_id"), "i-0abc");
  // Puts back the sources saved before qel_cloud_init installed its own.
  qel_host_set_sources(&saved);
}
