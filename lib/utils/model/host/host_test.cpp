/*
 * Tests the host records' JSON mapping, their helper methods and their log form. Round trips
 * compare Encode output byte for byte with the input, so each fixture string lists its keys in the
 * order the encoder writes them. Decoding is checked on four points: null and absent optionals
 * stay apart from false, one wrong-typed value fails the whole reply, and keys match regardless of
 * case. The search body is checked to write only what is set. The principal's String form and
 * json::Render of a host are checked to leave out the passphrase.
 */
#include "lib/utils/model/host/host.h"

#include <gtest/gtest.h>

#include "lib/utils/json/render.h"

namespace zelvo::model::host {
namespace {

// Every host key is filled once, nested down to certificate, service, principal and service-option
// records. The text is also the expected encoding, so any change to the field order or to a key
// breaks the round trip at the end of the first test.
const char kHost[] =
    R"({"id":"h1","deployable":true,"tofu":false,"stand_alone_host":null,"external_id":"e","instance_id":"i",)"
    R"("ssh_host_public_keys":[{"key":"ssh-ed25519 AAAA","fingerprint":"SHA256:x"}],"host_certificate_raw":"raw",)"
    R"("host_certificate":{"subject":"CN=h","issuer":"CN=ca","serial":"1","not_before":"a","not_after":"b",)"
    R"("dns_names":["h"],"email_addresses":["a@b"],"ip_addresses":["10.0.0.1"],"fingerprint_sha1":"f1",)"
    R"("fingerprint_sha256":"f2"},"contact_address":"c","services":[{"service":"SSH","address":"10.0.0.1",)"
    R"("port":22,"source":"s","realm":"r","login_page_url":"","username_field_name":"","password_field_name":"",)"
    R"("login_request_url":"","login_request_password_property":"","auth_type":"","status":"ok",)"
    R"("status_updated":"t"}],"principals":[{"principal":"root","passphrase":"pp","use_user_account":false,)"
    R"("source":"s","roles":[{"id":"r1","name":"admins"}],"applications":[{"name":"n","application":"a",)"
    R"("arguments":"x","working_directory":"/"}],"service_options":{"ssh":{"shell":true,"file_transfer":false,)"
    R"("exec":true,"tunnels":false,"x11":false,"other":false},"web":{"file_transfer":true,"audio":false,)"
    R"("clipboard":true}}}],"source_id":"src","cloud_provider":"aws","cloud_provider_region":"eu",)"
    R"("status":[{"k":"a","v":"b"}],"created":"c1","updated":"u1","updated_by":"me","zelvo_configured":"yes",)"
    R"("distinguished_name":"dn","common_name":"web1","organization":"o","organizational_unit":"ou","zone":"z",)"
    R"("scope":["s1"],"host_type":"linux","host_classification":"hc","comment":"cm","addresses":["10.0.0.1"],)"
    R"("audit_enabled":true,"tags":["t"]})";

TEST(HostTest, HostRoundTripsInKeyOrder) {
  auto h = json::Decode<HostObject>(kHost);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Deployable, std::optional<bool>(true));
  EXPECT_EQ(h->Tofu, std::optional<bool>(false));
  EXPECT_FALSE(h->StandAloneHost.has_value());
  EXPECT_EQ(h->Principals.at(0).Roles.at(0).Name, "admins");
  // RDPServiceOptions stays absent because the fixture's service_options carry only the ssh and
  // web keys.
  EXPECT_FALSE(h->Principals.at(0).ServiceOptions->RDPServiceOptions.has_value());
  EXPECT_EQ(json::Encode(*h).value(), kHost);
  // Absent and null both keep an optional absent, which is not false; every key is written.
  for (const char* in : {R"({"id":"x"})", R"({"id":"x","deployable":null})"}) {
    auto e = json::Decode<HostObject>(in).value();
    EXPECT_FALSE(e.Deployable.has_value()) << in;
    // The host omits nothing on output: absent optionals are written as null, strings as empty
    // text and lists as [].
    EXPECT_EQ(json::Encode(e).value(),
              R"({"id":"x","deployable":null,"tofu":null,"stand_alone_host":null,"external_id":"","instance_id":"",)"
              R"("ssh_host_public_keys":[],"host_certificate_raw":"","host_certificate":null,"contact_address":"",)"
              R"("services":[],"principals":[],"source_id":"","cloud_provider":"","cloud_provider_region":"",)"
              R"("status":[],"created":"","updated":"","updated_by":"","zelvo_configured":"",)"
              R"("distinguished_name":"","common_name":"","organization":"","organizational_unit":"","zone":"",)"
              R"("scope":[],"host_type":"","host_classification":"","comment":"","addresses":[],)"
              R"("audit_enabled":null,"tags":[]})");
  }
}

// Keys come out in a fixed order, keywords before service before port, whatever order the fields
// were set in; unset fields are left out, and the written text decodes back to an equal object.
TEST(HostTest, SearchBodyWritesOnlyWhatIsSet) {
  HostSearchObject s;
  s.Service = {"SSH"};
  EXPECT_EQ(json::Encode(s).value(), R"({"service":["SSH"]})");
  s.Keywords = "web";
  s.Port = {22, 2222};
  s.IgnoreDisabledSources = true;
  const std::string text = json::Encode(s).value();
  EXPECT_EQ(text, R"({"keywords":"web","service":["SSH"],"port":[22,2222],"ignore_disabled_sources":true})");
  EXPECT_EQ(json::Decode<HostSearchObject>(text).value(), s);
}

TEST(HostTest, WrongTypeFailsTheWholeReply) {
  // Each text carries one value of the wrong JSON type: a quoted port, a quoted bool, a quoted
  // count or a fractional port. The whole reply is rejected, not only the item.
  const char* bad[] = {
      R"({"count":1,"items":[{"id":"h","services":[{"service":"SSH","port":"22"}]}]})",
      R"({"count":1,"items":[{"id":"h","deployable":"yes"}]})",
      R"({"count":"1","items":[]})",
      R"({"count":1,"items":[{"id":"h","services":[{"port":22.5}]}]})",
  };
  for (const char* in : bad) EXPECT_FALSE(json::Decode<HostsGetResponseObject>(in).has_value()) << in;
  // Key names match regardless of case: COUNT, Items, ID and PORT all land in their fields.
  auto ok = json::Decode<HostsGetResponseObject>(
      R"({"COUNT":1,"Items":[{"ID":"h","Services":[{"Service":"SSH","Address":"a","PORT":22}]}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Items.at(0).Services.at(0).Port, 22);
}

TEST(HostTest, HelperOperations) {
  struct Case {
    int services;
    std::optional<bool> audit;
    bool max, audit_max;
  };
  // From these rows, any service makes a host count toward the maximum. Toward the audit maximum
  // only the row with a service and audit true counts, so an absent audit flag acts like false
  // here.
  const Case cases[] = {
      {0, true, false, false}, {0, std::nullopt, false, false}, {1, std::nullopt, true, false},
      {2, false, true, false}, {1, true, true, true},
  };
  for (const auto& c : cases) {
    HostObject h;
    h.AuditEnabled = c.audit;
    h.Services.resize(static_cast<size_t>(c.services));
    EXPECT_EQ(h.AffectsMaxCount(), c.max) << c.services;
    EXPECT_EQ(h.AffectsMaxAuditCount(), c.audit_max) << c.services;
  }
  HostObject h;
  EXPECT_TRUE(h.GetServiceAddresses().empty());
  // GetServiceAddresses keeps the services' order and duplicates: b, a, b comes back as b, a, b.
  for (const char* a : {"b", "a", "b"}) h.Services.emplace_back().Address = a;
  EXPECT_EQ(h.GetServiceAddresses(), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(HostTest, PrincipalRendering) {
  HostPrincipalsObject p;
  p.Principal = "root";
  p.Passphrase = "pp-secret";
  p.Source = "s";
  p.Roles = {{"r1", "admins"}, {"r2", "ops"}};
  p.Applications = {{"n", "a", "", "/"}};
  // The passphrase is left out, and roles and applications print as bracketed lists. The empty
  // arguments field leaves two spaces between a and /, and absent service options print as <nil>.
  EXPECT_EQ(p.String(),
            "principal: 'root' use_user_account: false source: 's' roles: '[{r1 admins} {r2 ops}]' "
            "applications: '[{n a  /}]' service_options: '<nil>'");
  p.ServiceOptions.emplace();
  // Present but empty service options print their three members as <nil>.
  EXPECT_EQ(p.String().substr(p.String().find("service_options")), "service_options: '&{<nil> <nil> <nil>}'");
  p.ServiceOptions->SSHServiceOptions.emplace();
  // Once the SSH options are set, that member prints as an address, so only the 0x prefix is
  // checked.
  EXPECT_TRUE(p.String().find("service_options: '&{0x") != std::string::npos) << p.String();
  // A host renders its principals through their own form.
  HostObject h;
  h.Principals = {p};
  // json::Render of the whole host must not show the passphrase either.
  EXPECT_EQ(json::Render(h).find("pp-secret"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::model::host
