/*
 * Checks the endpoint parser and the probe built on it. The first tests cover which inputs become
 * an https or http URL and a host:port, the exact messages for refused inputs, and the status
 * names. They also check that a failed Probe leaves the status at kError. The last test starts the
 * fake server and probes it twice, once with its CA as the only root and once without. It expects
 * Probe to succeed both times, with only the status differing.
 */
#include "lib/utils/httpsprobe/httpsprobe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/fake-server/fake_server.h"

namespace zelvo::httpsprobe {
namespace {

TEST(HttpsProbeTest, ParseAPIEndpoint) {
  struct Case {
    const char* endpoint;
    const char* url;  // nullptr: fails with `error`
    const char* host_port;
    const char* error;
  };
  // In these cases a bare host or the ports 443, 1443 and 8443 give https, and other ports give
  // http. An input without a scheme is split at its first colon, so the uppercase scheme and the
  // bracketed IPv6 form fail as bad ports.
  const Case cases[] = {
      {"host", "https://host", "host", ""},
      {"host:8443", "https://host:8443", "host:8443", ""},
      {"host:443", "https://host:443", "host:443", ""},
      {"host:1443", "https://host:1443", "host:1443", ""},
      {"host:8080", "http://host:8080", "host:8080", ""},
      {"host:+8080", "http://host:+8080", "host:+8080", ""},
      {"https://host/x", "https://host/x", "host", ""},
      {"http://host:80", "http://host:80", "host:80", ""},
      {"https://[::1]:443/", "https://[::1]:443/", "[::1]:443", ""},
      {"host:abc", nullptr, nullptr, "Invalid port number 'abc': parsing \"abc\": invalid syntax"},
      {"HTTPS://host", nullptr, nullptr, "Invalid port number '//host': parsing \"//host\": invalid syntax"},
      {"[::1]:443", nullptr, nullptr, "Invalid port number ':1]:443': parsing \":1]:443\": invalid syntax"},
      {"host:99999999999999999999", nullptr, nullptr,
       "Invalid port number '99999999999999999999': parsing \"99999999999999999999\": value out of range"},
      {"", nullptr, nullptr, "Could not parse host and port from the endpoint"},
      {":::", nullptr, nullptr, "Could not parse host and port from the endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ep = ParseAPIEndpoint(c.endpoint);
    // A null url marks a case that must fail; host_port is then unused.
    if (!c.url) {
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().Message();
    EXPECT_EQ(ep->URL, c.url);
    EXPECT_EQ(ep->HostPort, c.host_port);
  }
  // A URL that does not parse is refused with the URL parser's error.
  EXPECT_FALSE(ParseAPIEndpoint("https://host:port/").has_value());
}

TEST(HttpsProbeTest, StatusNames) {
  const std::pair<int, const char*> names[] = {
      {0, "Unknown"}, {1, "OK"},    {2, "Unknown CA"},           {3, "HTTP"},
      {4, "TCP"},     {5, "Error"}, {6, "{HttpsProbeStatus 6}"}, {-1, "{HttpsProbeStatus -1}"}};
  // Values with no name, whether above the last or negative, print as the type name and the number
  // in braces.
  for (const auto& [value, name] : names) EXPECT_EQ(String(static_cast<HttpsProbeStatus>(value)), name);
  EXPECT_EQ(NewHttpsProbe().Status, HttpsProbeStatus::kUnknown);
}

TEST(HttpsProbeTest, RefusedEndpoint) {
  HttpsProbe probe = NewHttpsProbe();
  // Set to kOK first, so the test proves that a refused endpoint overwrites an earlier status.
  probe.Status = HttpsProbeStatus::kOK;
  auto st = probe.Probe("host:abc");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Invalid port number 'abc': parsing \"abc\": invalid syntax");
  EXPECT_EQ(probe.Status, HttpsProbeStatus::kError);
  // This endpoint parses, so EndpointURL is still filled in, yet Probe fails and the status is
  // kError.
  EXPECT_FALSE(probe.Probe("ho st:8080").has_value());  // no request can be made of it
  EXPECT_EQ(probe.EndpointURL, "http://ho st:8080");
  EXPECT_EQ(probe.Status, HttpsProbeStatus::kError);
}

// Against the fake server (under Wine the Windows stage's): verified with the
// run's CA, only unverified without it; the certificate kept is the server's.
TEST(HttpsProbeTest, FakeServerWithAndWithoutItsCa) {
  auto server = testing::FakeServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string endpoint = (*server)->BaseURL() + "/";
  // The probe's output goes to an anonymous temporary file, closed by the unique_ptr's fclose
  // deleter.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> sink(std::tmpfile(), &std::fclose);
  ASSERT_NE(sink, nullptr);
  for (bool with_ca : {true, false}) {
    SCOPED_TRACE(with_ca ? "with the CA" : "with the system's anchors");
    HttpsProbeOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(20);
    if (with_ca) options.roots = {(*server)->ReadDer("ca.der")};
    options.out = sink.get();
    HttpsProbe probe = NewHttpsProbe(options);
    ASSERT_TRUE(probe.Probe(endpoint).has_value());
    // Without the CA the probe still succeeds and reports kUnknownCA, and it keeps the same server
    // certificate.
    EXPECT_EQ(probe.Status, with_ca ? HttpsProbeStatus::kOK : HttpsProbeStatus::kUnknownCA);
    EXPECT_EQ(probe.Certificate, (*server)->ReadDer("server.der"));
    EXPECT_EQ(probe.EndpointURL, endpoint);
  }
}

}  // namespace
}  // namespace zelvo::httpsprobe
