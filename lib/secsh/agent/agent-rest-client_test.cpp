/*
 * Exercises AgentRestClient against a fake server whose auth service, role store and host store
 * are steered by JSON knobs sent through Control, and whose host store logs every search it
 * receives. SetUp resets all three services and logs in fresh clients, so each test starts from
 * the fake server's default user and records. A test then loads records or knobs, calls the REST
 * client, and checks either the returned values or the error text, and sometimes the captured log
 * or the host store's request log. Host and UserWithRoles build the records as raw JSON text, and
 * Describe flattens targets into comparable lines.
 */
#include "lib/secsh/agent/agent-rest-client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "authorizer/api/errors.h"
#include "lib/base/diaglog.h"
#include "lib/base/format.h"
#include "lib/secsh/agent/agent-https-client.h"
#include "lib/secsh/agent/agent-oauth-client.h"
#include "lib/utils/json/json.h"
#include "tests/fake-server/agent_clients.h"
#include "tests/fake-server/fake_server_suite.h"
#include "tests/support/status.h"

namespace zelvo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One service of a host record, written as given: the service kind, the address and the port.
struct Svc {
  const char* service;
  const char* address;
  int port;
};
// An account on a host, with the (id, name) pairs of the roles that grant it.
struct Principal {
  const char* name;
  std::vector<std::pair<const char*, const char*>> roles;  // id, name
};

// One host record of the host store, in JSON.
std::string Host(const std::string& id, const std::vector<Svc>& services, const std::vector<Principal>& principals) {
  // The id is spliced in as is, and common_name is always "cn-" plus the id, which is the host
  // Name that Describe prints.
  std::string s = R"({"id":")" + id + R"(","common_name":"cn-)" + id + R"(","services":[)";
  for (size_t i = 0; i < services.size(); ++i) {
    // A comma goes before every item after the first; each loop below builds its array the same
    // way.
    s += std::string(i ? "," : "") + R"({"service":")" + services[i].service + R"(","address":")" +
         services[i].address + R"(","port":)" + std::to_string(services[i].port) + "}";
  }
  s += R"(],"principals":[)";
  for (size_t i = 0; i < principals.size(); ++i) {
    s += std::string(i ? "," : "") + R"({"principal":")" + principals[i].name + R"(","roles":[)";
    for (size_t j = 0; j < principals[i].roles.size(); ++j) {
      s += std::string(j ? "," : "") + R"({"id":")" + principals[i].roles[j].first + R"(","name":")" +
           principals[i].roles[j].second + R"("})";
    }
    // Each principal gets exactly one application, "app-" plus its name, which Describe appends
    // after "/".
    s += R"(],"applications":[{"name":"app-)" + std::string(principals[i].name) + R"("}]})";
  }
  // Closes the principals array and the host object.
  return s + "]}";
}

// Roles of the current user in the role store's form.
std::string UserWithRoles(const std::vector<std::pair<std::string, bool>>& roles) {
  // The user is always "alice"; each role's id is "id-" plus its name, which RoleWindows and
  // SelectRoleMatchesExactlyThenByPrefix check.
  std::string s = R"({"users":{"alice":{"principal":"alice","roles":[)";
  for (size_t i = 0; i < roles.size(); ++i) {
    // The bool becomes permit_agent; RoleWindows shows that a role with false is left out of
    // GetRoles.
    s += std::string(i ? "," : "") + R"({"id":"id-)" + roles[i].first + R"(","name":")" + roles[i].first +
         R"(","permit_agent":)" + (roles[i].second ? "true" : "false") + "}";
  }
  // Closes the roles array, the alice object, the users object and the outer object.
  return s + "]}}}";
}

// Fixture holding logged-in REST and OAuth clients for one fake server.
class RestClientTest : public testing::FakeServerSuite {
 protected:
  void SetUp() override {
    // Clears each service's records, knobs and request log before logging in, so nothing left by
    // an earlier test leaks into this one.
    for (const char* svc : {"auth", "rolestore", "hoststore"}) Control(svc, R"({"reset": true})");
    // A failed login stops SetUp with a fatal failure, so the test body does not run.
    auto clients = testing::LoggedInAgentClients(*server_);
    ASSERT_OK(clients);
    clients_ = *clients;
  }

  // Replaces the host store's records with the given host objects, sent as one "hosts" array.
  void Hosts(const std::vector<std::string>& hosts) {
    std::string body = R"({"hosts":[)";
    for (size_t i = 0; i < hosts.size(); ++i) body += (i ? "," : "") + hosts[i];
    Control("hoststore", body + "]}");
  }
  // Each entry of the host store's request log carries the query, body, content_type and
  // user_agent of one search.
  json::Value Searches() { return Control("hoststore")["requests"]; }

  // One line per host, "id name:", then " user@host[roles]/app" for each target service. A service
  // whose HostID differs from its host's gains "(wrong host id)", so the ElementsAre comparison
  // fails.
  static std::vector<std::string> Describe(const std::vector<TargetHost>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
      std::string line = h.HostID + " " + h.Name + ":";
      for (const auto& t : h.TargetServices) {
        line += " " + t.TargetString() + t.RolesString();
        if (t.HostID != h.HostID) line += "(wrong host id)";
        for (const auto& app : t.Applications) line += "/" + app.Name;
      }
      out.push_back(line);
    }
    return out;
  }

  testing::AgentClients clients_;
};

TEST_F(RestClientTest, TargetsFromHostsPrincipalsAndRoles) {
  const std::pair<const char*, const char*> dev{"r-dev", "developers"}, ops{"r-ops", "operations"},
      sys{"r-sys", "zelvo-user"}, foreign{"r-x", "not-mine"};
  Hosts({
      Host("a", {{"SSH", "10.0.0.1", 22}}, {{"root", {dev}}, {"admin", {ops, dev}}}),
      Host("b", {{"SSH", "10.0.0.2", 2222}, {"RDP", "10.0.0.2", 3389}}, {{"root", {dev}}}),
      Host("c", {{"SSH", "fe80::1", 2200}}, {{"root", {ops}}}),
      Host("d", {{"SSH", "10.0.0.4", 22}}, {{"root", {sys, foreign}}}),
      Host("e", {{"RDP", "10.0.0.5", 22}}, {{"web", {dev}}}),
      Host("f", {{"SSH", "ext1/10.0.0.6", 22}, {"SSH", "10.0.0.7", 22}}, {{"nobody", {}}, {"svc", {foreign, ops}}}),
  });
  // A limit of 100 exceeds the six hosts, so everything comes back on one page.
  auto ssh = clients_.rest->GetTargets(0, 100, "SSH", "");
  ASSERT_TRUE(ssh.has_value()) << ssh.error().Message();
  EXPECT_THAT(
      Describe(*ssh),
      ElementsAre("a cn-a: root@10.0.0.1[developers]/app-root "
                  "admin@10.0.0.1[operations developers]/app-admin",
                  "b cn-b: root@10.0.0.2:2222[developers]/app-root", "c cn-c: root@[fe80::1]:2200[operations]/app-root",
                  "e cn-e:", "f cn-f: svc@ext1/10.0.0.6[operations]/app-svc svc@10.0.0.7[operations]/app-svc"));
  // The same hosts queried for RDP: a, c and f now list no accounts, since their principals are
  // granted but they have no RDP service. Port 22 on e is appended because it is not RDP's
  // default.
  auto rdp = clients_.rest->GetTargets(0, 100, "RDP", "");
  ASSERT_TRUE(rdp.has_value());
  EXPECT_THAT(Describe(*rdp), ElementsAre("a cn-a:", "b cn-b: root@10.0.0.2[developers]/app-root",
                                          "c cn-c:", "e cn-e: web@10.0.0.5:22[developers]/app-web", "f cn-f:"));
}

TEST_F(RestClientTest, HostSearchQueryBodyAndHeaders) {
  struct Case {
    int32_t offset, limit;
    const char* keywords;
    const char* query;
    const char* body;
  };
  const Case cases[] = {
      {0, 100, "", "filter=accessible&limit=100", R"({"service":["SSH"]})"},
      {5, 10, "web", "filter=accessible&limit=10&offset=5", R"({"keywords":"web","service":["SSH"]})"},
      {0, -1, "", "filter=accessible", R"({"service":["SSH"]})"},
      {-3, 0, "a b&c", "filter=accessible&limit=0", R"({"keywords":"a b\u0026c","service":["SSH"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Resets the store so its log holds only this case's search; the empty store still yields a
    // successful empty result.
    Control("hoststore", R"({"reset": true})");
    ASSERT_TRUE(clients_.rest->GetTargets(c.offset, c.limit, "SSH", c.keywords).has_value());
    json::Value seen = Searches();
    // Each GetTargets call sends exactly one search.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["query"], c.query);
    EXPECT_EQ(seen[0]["body"], c.body);
    EXPECT_TRUE(seen[0]["content_type"].is_null()) << seen[0]["content_type"];
    EXPECT_EQ(seen[0]["user_agent"], "Zelvo-SSH-Agent/12.1");
  }
}

// The first 1000 generated hosts are granted only through r-sys, which is not an agent role, so
// the walk must go on to the second page. Each page asks for kTargetPageSize hosts, and the offset
// grows by that size.
TEST_F(RestClientTest, SelectTargetWalksFullServerPages) {
  // 1000 hosts that grant nothing fill the first page; the target is on the second.
  Control("hoststore", R"({"generate": {"count": 1000, "role_id": "r-sys"}})");
  Control("hoststore", R"({"generate": {"count": 5, "principal": "deploy", "port": 2022}})");
  auto found = clients_.rest->SelectSSHTarget("deploy@10.0.3.234:2022");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  // The host id and address are the fake generator's values for the 1002nd generated host.
  EXPECT_EQ(found->HostID, "h-01002");
  EXPECT_THAT(found->Roles, ElementsAre("developers"));
  json::Value seen = Searches();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["query"], "filter=accessible&limit=1000");
  EXPECT_EQ(seen[1]["query"], "filter=accessible&limit=1000&offset=1000");

  // A short page ends the walk.
  Control("hoststore", R"({"reset": true, "generate": {"count": 999}})");
  auto missing = clients_.rest->SelectSSHTarget("deploy@10.0.0.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == ErrUnknownSSHTarget());
  EXPECT_EQ(Searches().size(), 1u);
  // The generator's first host is matched on that single page.
  auto first = clients_.rest->SelectSSHTarget("root@10.0.0.0");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->TargetString(), "root@10.0.0.0");
}

// The server returns the same full page whatever the offset, so the walk only ends at
// kMaxTargetPages searches and reports ErrUnknownSSHTarget. Bare hosts grant nothing.
TEST_F(RestClientTest, SelectTargetStopsWhenTheServerIgnoresTheOffset) {
  Control("hoststore", R"({"generate": {"count": 1000, "bare": true}, "ignore_offset": true})");
  auto missing = clients_.rest->SelectSSHTarget("root@10.0.0.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == ErrUnknownSSHTarget());
  EXPECT_EQ(Searches().size(), static_cast<size_t>(AgentRestClient::kMaxTargetPages));
}

// The five agent roles r1 to r5 remain once sys is dropped. Offset 2 with limit 1 gives r3.
// Offsets 5 and 6 are at or past the end, and limit 0 gives nothing. Offset 1 with limit -1 gives
// the rest. Offset -4 counts as 0, giving r1 and r2. Offset 3 with limit 10 is cut at the end,
// giving r4 and r5.
TEST_F(RestClientTest, RoleWindows) {
  Control("rolestore",
          UserWithRoles({{"r1", true}, {"sys", false}, {"r2", true}, {"r3", true}, {"r4", true}, {"r5", true}}));
  struct Case {
    int32_t offset, limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {2, 1, {"r3"}},
      {6, 3, {}},
      {5, 3, {}},
      {0, 0, {}},
      {1, -1, {"r2", "r3", "r4", "r5"}},
      {-4, 2, {"r1", "r2"}},
      {3, 10, {"r4", "r5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "," << c.limit);
    auto roles = clients_.rest->GetRoles(c.offset, c.limit);
    ASSERT_TRUE(roles.has_value());
    std::vector<std::string> names;
    for (const auto& r : *roles) {
      names.push_back(r.Name);
      EXPECT_EQ(r.ID, "id-" + r.Name);
    }
    EXPECT_EQ(names, c.want);
  }
}

// "dev" matches exactly even though "developers" also begins with it, while "ops" is a prefix of
// two roles and fails with ErrMultipleRolesMatch. "Dev" finds nothing, so matching is
// case-sensitive. "zel" selects zelvo-user even though its permit_agent is false, so selection
// here is not limited to the roles GetRoles lists.
TEST_F(RestClientTest, SelectRoleMatchesExactlyThenByPrefix) {
  Control("rolestore",
          UserWithRoles(
              {{"ops-east", true}, {"dev", true}, {"ops-west", true}, {"developers", true}, {"zelvo-user", false}}));
  const std::pair<const char*, const char*> cases[] = {
      {"dev", "dev"},   {"deve", "developers"}, {"ops-w", "ops-west"}, {"zel", "zelvo-user"},
      {"ops", nullptr}, {"Dev", nullptr},       {"nothing", nullptr},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto role = clients_.rest->SelectRole(name);
    if (want != nullptr) {
      ASSERT_TRUE(role.has_value()) << role.error().Message();
      EXPECT_EQ(role->Name, want);
      EXPECT_EQ(role->ID, std::string("id-") + want);
    } else {
      ASSERT_FALSE(role.has_value());
      // Errors are compared with ==, and only "ops" expects the multiple-match error.
      EXPECT_TRUE(role.error() == (std::string(name) == "ops" ? ErrMultipleRolesMatch() : ErrUnknownRole()))
          << role.error().Message();
    }
  }
}

TEST_F(RestClientTest, AWSRolesAndTheirSelection) {
  // The audit, billing and broken roles are listed normally, but their credentials request answers
  // 403. The bodies differ: one carries an error_message, one has only an error_code, and one is
  // HTML.
  Control("rolestore", R"({"awsroles": {"alice": [
      {"id": "aws-1", "name": "read", "arn": "arn:1", "description": "Read only"},
      {"id": "aws-2", "name": "readwrite", "arn": "arn:2", "description": "Read and write"},
      {"id": "aws-3", "name": "dup", "arn": "arn:3", "description": "first"},
      {"id": "aws-4", "name": "dup", "arn": "arn:4", "description": "second"},
      {"id": "aws-5", "name": "admin", "arn": "arn:5", "description": "Admin"},
      {"id": "aws-6", "name": "audit", "arn": "arn:6", "description": "Audit"},
      {"id": "aws-7", "name": "billing", "arn": "arn:7", "description": "Billing"},
      {"id": "aws-8", "name": "broken", "arn": "arn:8", "description": "No JSON"}]},
    "aws_failures": {
      "aws-6": {"status": 403, "body": "{\"error_code\":\"FORBIDDEN\",\"error_message\":\"Role is disabled\"}"},
      "aws-7": {"status": 403, "body": "{\"error_code\":\"FORBIDDEN\"}"},
      "aws-8": {"status": 403, "body": "<html>forbidden</html>", "content_type": "text/html"}}})");
  // Offset 1 with limit 2 gives the second and third roles, aws-2 and the first "dup".
  auto listed = clients_.rest->GetAWSRoles(1, 2);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // Full equality also checks the description and the ARN of an AWS role.
  EXPECT_EQ((*listed)[0], (Role{"aws-2", "readwrite", "Read and write", "arn:2"}));
  EXPECT_EQ((*listed)[1].LongString(), "dup|first");

  struct Case {
    const char* name;
    const char* id;  // nullptr: fails with `text`
    const char* text;
  };
  // "dup" picks aws-4, the last exact match. "read" is exact, so it beats the prefix match
  // "readwrite". "ad" matches only admin, while "re" matches two roles. The last three cases show
  // the credentials request: its error_message is surfaced when present, and otherwise a generic
  // "http status 403" text.
  const Case cases[] = {
      {"read", "aws-1", ""},
      {"readw", "aws-2", ""},
      {"dup", "aws-4", ""},
      {"ad", "aws-5", ""},
      {"re", nullptr, "Multiple roles match, please be more specific"},
      {"nothing", nullptr, "Cannot select AWS role which is not mapped to the user"},
      {"audit", nullptr, "Role is disabled"},
      {"billing", nullptr, "Error: http status 403"},
      {"broken", nullptr, "Error: http status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto role = clients_.rest->SelectAWSRole(c.name);
    if (c.id != nullptr) {
      ASSERT_TRUE(role.has_value()) << role.error().Message();
      EXPECT_EQ(role->ID, c.id);
    } else {
      ASSERT_FALSE(role.has_value());
      EXPECT_EQ(role.error().Message(), c.text);
    }
  }
}

// Each list of the role store and the host store is read whole within its
// bounds and refused beyond them, by bytes or by records, with a text that
// names it; where the caller's own failure text stands, the log has the refusal.
TEST_F(RestClientTest, ListRepliesBeyondTheirBoundsAreRefused) {
  // The cases below are derived from the client's own constants, so they follow any change to the
  // bounds.
  const json::Bounds roles = AgentRestClient::kRolesReplyBounds, aws = AgentRestClient::kAWSRolesReplyBounds,
                     hosts = AgentRestClient::kHostsReplyBounds;
  // The role store's current user with `n` agent roles, padded with an unread
  // comment of `pad` bytes.
  const auto user = [](size_t n, size_t pad) {
    // Every role has permit_agent true and counts as one record, so n roles read back as n. The
    // padding only adds bytes.
    std::string s = R"({"users":{"alice":{"principal":"alice","comment":")" + std::string(pad, 'x') + R"(","roles":[)";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + Format(R"({"id":"r-dev","name":"r%d","permit_agent":true})", i);
    return s + "]}}}";
  };
  const auto awsRoles = [](size_t n, size_t pad) {
    std::string s = R"({"awsroles":{"alice":[)";
    for (size_t i = 0; i < n; ++i) {
      // Besides the n named roles, a "pad" record is always appended, so the list holds n+1
      // records. That is why the record-bound case passes records-1 and the byte case reads 2.
      s += (i ? "," : "") + Format(R"({"id":"a%d","name":"n%d","arn":"arn:aws:iam::123456789012:role/n%d"})", i, i, i);
    }
    return s + (n ? "," : "") + R"({"id":"pad","description":")" + std::string(pad, 'x') + R"("}]}})";
  };
  // One host padded with an unread comment of `pad` bytes (one record), then
  // `n` generated hosts (four records each: the host, its service, its
  // principal and the principal's role) and `bare` ones (one record each).
  const auto hostStore = [](size_t n, size_t bare, size_t pad) {
    // A huge page_size lets one search return every host. The pad host is one record with no
    // principals, so it never becomes a target.
    Control("hoststore", R"({"reset": true, "page_size": 1000000, "hosts": [{"id": "pad", "common_name": "pad", )"
                         R"("comment": ")" + std::string(pad, 'x') + R"("}]})");
    // Generated hosts are targets of the user (four records each), while bare ones are not (one
    // record each). With 1000 generated hosts, 1 + 4000 + (records-4001) bare hosts lands exactly
    // on the record bound, and one more bare host passes it.
    if (n > 0) Control("hoststore", Format(R"({"generate": {"count": %d}})", n));
    if (bare > 0) Control("hoststore", Format(R"({"generate": {"count": %d, "bare": true}})", bare));
  };
  // `n` empty records `{}` in place of each list's items: three bytes each,
  // which a short reply must not be allowed to turn into a hundred times as
  // much memory.
  const auto empties = [](size_t n) {
    // Each empty object is three bytes, so the list's size grows only with n.
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]";
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* list;  // "roles", "aws" or "hosts": what is asked for
    size_t count;      // what is read when it decodes
    std::string refusal;
  };
  // The full refusal texts for record overruns; byte overruns are matched by prefix only.
  const std::string rolesRecords = Format("Roles response too large: more than %d records", roles.records);
  const std::string awsRecords = Format("AWS roles response too large: more than %d records", aws.records);
  const std::string hostsRecords = Format("Hosts search response too large: more than %d records", hosts.records);
  // The "empty" cases reach the bound with three-byte records alone and are still refused with the
  // record text, although their count is not past the bound.
  const Case cases[] = {
      {"roles at the record bound", [&] { Control("rolestore", user(roles.records, 0)); }, "roles", roles.records, ""},
      {"roles past it", [&] { Control("rolestore", user(roles.records + 1, 0)); }, "roles", 0, rolesRecords},
      {"roles under the byte bound", [&] { Control("rolestore", user(2, roles.bytes - 1000)); }, "roles", 2, ""},
      {"roles over it", [&] { Control("rolestore", user(2, roles.bytes)); }, "roles", 0, "Roles response too large: "},
      {"AWS roles at the record bound", [&] { Control("rolestore", awsRoles(aws.records - 1, 0)); }, "aws",
       aws.records, ""},
      {"AWS roles past it", [&] { Control("rolestore", awsRoles(aws.records, 0)); }, "aws", 0, awsRecords},
      {"AWS roles under the byte bound", [&] { Control("rolestore", awsRoles(1, aws.bytes - 1000)); }, "aws", 2, ""},
      {"AWS roles over it", [&] { Control("rolestore", awsRoles(1, aws.bytes)); }, "aws", 0,
       "AWS roles response too large: "},
      {"hosts at the record bound", [&] { hostStore(1000, hosts.records - 4001, 0); }, "hosts", 1000, ""},
      {"hosts past it", [&] { hostStore(1000, hosts.records - 4000, 0); }, "hosts", 0, hostsRecords},
      {"hosts under the byte bound", [&] { hostStore(3, 0, hosts.bytes - 3000); }, "hosts", 3, ""},
      {"hosts over it", [&] { hostStore(3, 0, hosts.bytes); }, "hosts", 0, "Hosts search response too large: "},
      {"empty roles up to the record bound",
       [&] { Control("rolestore", R"({"users":{"alice":{"principal":"alice","roles":)" + empties(roles.records) + "}}}"); },
       "roles", 0, "Roles response too large: more than "},
      {"empty AWS roles up to the record bound",
       [&] { Control("rolestore", R"({"awsroles":{"alice":)" + empties(aws.records) + "}}"); }, "aws", 0,
       "AWS roles response too large: more than "},
      {"empty hosts up to the record bound",
       [&] { Control("hoststore", R"({"reset": true, "page_size": 1000000, "hosts": )" + empties(hosts.records) + "}"); },
       "hosts", 0, "Hosts search response too large: more than "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hoststore is reset inside hostStore, since the host cases need it cleared along with the
    // role store.
    Control("rolestore", R"({"reset": true})");
    c.setup();
    ::testing::internal::CaptureStderr();
    // Logging is switched on while stderr is captured, so the refusal text that goes to the log
    // can be checked, then switched off again at 542.
    diag::SetDiscard(false);
    // Starts as a failure, so a branch that never assigns a result cannot pass.
    Result<size_t> got = Fail("no call");
    const std::string list = c.list;
    if (list == "roles") {
      auto r = clients_.rest->GetRoles(0, -1);
      got = r ? Result<size_t>(r->size()) : Fail(r.error());
      // GetRoles replaces the refusal with its own text, but SelectRole returns it as its own
      // error, so it is checked here.
      if (!c.refusal.empty()) {
        // SelectRole hands the refusal back as it is.
        auto selected = clients_.rest->SelectRole("r1");
        ASSERT_FALSE(selected.has_value());
        EXPECT_THAT(selected.error().Message(), ::testing::StartsWith(c.refusal));
      }
    } else if (list == "aws") {
      auto r = clients_.rest->GetAWSRoles(0, -1);
      got = r ? Result<size_t>(r->size()) : Fail(r.error());
    } else {
      auto r = clients_.rest->GetTargets(0, -1, "SSH", "");
      got = r ? Result<size_t>(r->size()) : Fail(r.error());
    }
    diag::SetDiscard(true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message() << log.substr(0, 2000);
      EXPECT_EQ(*got, c.count);
      // An accepted reply must not put a refusal in the log.
      EXPECT_THAT(log, Not(HasSubstr("too large")));
    } else {
      ASSERT_FALSE(got.has_value());
      // GetRoles and GetTargets hide the refusal behind their own failure text, while GetAWSRoles
      // returns the refusal itself. In every case the refusal reaches the log.
      const char* want = list == "roles" ? "Failed to get roles from server"
                         : list == "hosts" ? "Failed to get target hosts from server"
                                           : nullptr;
      if (want != nullptr) {
        EXPECT_EQ(got.error().Message(), want);
      } else {
        EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.refusal));
      }
      EXPECT_THAT(log, HasSubstr(c.refusal)) << log.substr(0, 2000);
    }
  }
}

// The credentials should expire 900 seconds after the request, give or take ten seconds.
TEST_F(RestClientTest, TemporaryCredentialsStayOutOfTheLog) {
  Control("rolestore", R"({"aws_expires_in": 900})");
  ::testing::internal::CaptureStderr();
  diag::SetDiscard(false);
  auto token = clients_.rest->GetAWSTemporaryToken("aws-1");
  // A role id containing a slash and a space is percent-escaped into one path segment, as the log
  // check at 580 shows. The fake store does not know that id.
  auto odd = clients_.rest->GetAWSTemporaryToken("a/b c");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(token->AccessKeyID, "ASIAAWS1EXAMPLE");
  EXPECT_EQ(token->SecretAccessKey, "secret-aws-1");
  EXPECT_EQ(token->SessionToken, "session-aws-1");
  const auto left = token->Expires.TimePoint() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::seconds(890));
  EXPECT_LT(left, std::chrono::seconds(910));
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "AWS role not mapped to the user");
  // The log names each endpoint but holds neither the secret key nor the session token.
  EXPECT_THAT(log, HasSubstr("Endpoint " + server_->BaseURL() + "/role-store/api/v1/roles/aws-1/awstoken"));
  EXPECT_THAT(log, HasSubstr("/role-store/api/v1/roles/a%2Fb%20c/awstoken"));
  EXPECT_THAT(log, Not(HasSubstr("secret-aws-1")));
  EXPECT_THAT(log, Not(HasSubstr("session-aws-1")));
}

// After Logout, GetLoginStatus gives "logged out". The AWS calls and SelectRole return
// ErrNoAccessToken unchanged, while GetRoles and GetTargets wrap the failure in their own texts.
TEST_F(RestClientTest, LoginStatusAndCallsWithoutALogin) {
  auto name = clients_.rest->GetLoginStatus();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "alice");
  ASSERT_TRUE(clients_.oauth->Logout().has_value());
  EXPECT_EQ(clients_.rest->GetLoginStatus().error().Message(), "logged out");
  EXPECT_TRUE(clients_.rest->GetAWSRoles(0, -1).error() == api::ErrNoAccessToken());
  EXPECT_TRUE(clients_.rest->SelectRole("dev").error() == api::ErrNoAccessToken());
  EXPECT_TRUE(clients_.rest->GetAWSTemporaryToken("aws-1").error() == api::ErrNoAccessToken());
  EXPECT_EQ(clients_.rest->GetRoles(0, -1).error().Message(), "Failed to get roles from server");
  EXPECT_EQ(clients_.rest->GetTargets(0, -1, "SSH", "").error().Message(),
            "Failed to get user information from server");
  // The single current-user request is the GetLoginStatus made before the logout, and no call
  // after it reached either store.
  EXPECT_EQ(Control("rolestore")["counters"]["current"], 1);  // the logged-in ask only
  EXPECT_EQ(Searches().size(), 0u);
}

// Knobs accumulate here without a reset. The content type is compared case-sensitively, and
// parameters after ";" are accepted.
TEST_F(RestClientTest, RepliesThatAreNotJsonOr200) {
  Control("rolestore", R"({"content_type": "text/html"})");
  EXPECT_EQ(clients_.rest->SelectRole("dev").error().Message(), "Unexpected response content-type text/html");
  Control("rolestore", R"({"content_type": "Application/JSON"})");
  EXPECT_EQ(clients_.rest->SelectRole("dev").error().Message(), "Unexpected response content-type Application/JSON");
  Control("rolestore", R"({"content_type": "application/json; charset=UTF-8", "current_user_status": 500})");
  EXPECT_EQ(clients_.rest->SelectRole("dev").error().Message(), "http status 500");
  // Any failure of the current-user request turns into "logged out".
  EXPECT_EQ(clients_.rest->GetLoginStatus().error().Message(), "logged out");
}

TEST_F(RestClientTest, ServerVersion) {
  struct Case {
    const char* knobs;
    const char* want;  // or the error text
    bool ok;
  };
  // Only the first word of the version is kept. A 404 with a JSON body still succeeds with an
  // empty version, while a non-JSON content type is refused.
  const Case cases[] = {
      {R"j({"status_version": "3.7.1 (fake)"})j", "3.7.1", true},
      {R"({"status_version": "4.0"})", "4.0", true},
      {R"({"status_version": "", "status_code": 404})", "", true},
      {R"({"status_content_type": "text/plain"})", "Unexpected response content-type text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    // Resets the auth service so each case's knobs start from the defaults.
    Control("auth", R"({"reset": true})");
    Control("auth", c.knobs);
    auto version = clients_.rest->GetServerVersion();
    ASSERT_EQ(version.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *version : version.error().Message(), c.want);
  }
}

// The client uses only the system trust anchors, so the TLS handshake against the fake server is
// refused. The refusal is recognised both bare and wrapped in a RequestError, but not inside a
// plain Error.
TEST_F(RestClientTest, UnknownAuthorityIsRecognised) {
  // Only the system's anchors: the run's CA is unknown to them.
  auto untrusted = NewAgentHttpsClient(server_->BaseURL(), "Zelvo-SSH-Agent/12.1");
  auto untrustedRest = NewAgentRestClient(untrusted, clients_.oauth);
  auto refused = untrustedRest->GetServerVersion();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsUnknownAuthorityError(refused.error())) << refused.error().Message();
  EXPECT_TRUE(IsUnknownAuthorityError(http::RequestError("GET", "https://x", refused.error())));
  EXPECT_FALSE(IsUnknownAuthorityError(Error("Failed to get roles from server", refused.error())));

  auto closed = NewAgentRestClient(NewAgentHttpsClient("https://127.0.0.1:1", "x"), clients_.oauth)->GetServerVersion();
  ASSERT_FALSE(closed.has_value());
  EXPECT_FALSE(IsUnknownAuthorityError(closed.error()));
  EXPECT_FALSE(IsUnknownAuthorityError(Error("x509: certificate signed by unknown authority")));
}

}  // namespace
}  // namespace zelvo::agent
