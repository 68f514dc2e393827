/*
 * Tests ServiceStatus through a ReplyWriter stub that keeps the status code, the Content-Type and
 * the body. It covers the JSON reply and its detail order, that Set and the reply both copy their
 * inputs, concurrent Set and reply calls, and that decoding then encoding a full record gives back
 * the same text.
 */
#include "lib/utils/misc/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelvo::misc {
namespace {

// Keeps only the Content-Type header and appends each write to the body.
struct RecordingWriter : response::ReplyWriter {
  std::string content_type;
  int status = 0;
  std::string body;
  void SetHeader(std::string_view name, std::string_view value) override {
    if (name == "Content-Type") content_type = value;
  }
  void WriteStatus(int code) override { status = code; }
  Status Write(std::string_view b) override {
    body += b;
    return {};
  }
};

TEST(ServiceStatusTest, ResponseListsBuildDateAfterSetDetails) {
  ServiceStatus s;
  s.Version = "12.1 abc";
  s.ApiVersion = "v1";
  std::vector<model::status::KeyValue> details = {{"db", "up"}};
  // Set copies the vector, so the later edits to details never reach the record.
  s.Set("OK", "all good", "app-1", details);
  details[0].Value = "changed";
  details.push_back({"extra", "x"});

  RecordingWriter w;
  s.ResponseWithDetails(w, {{"caller", "c"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.content_type, "application/json; charset=UTF-8");
  // Keys follow JsonFields order. Variant, components and statistics are empty and left out. Build
  // date comes after the set details with an empty value because BuildDate was not set, and no
  // notification entry appears in this run.
  EXPECT_EQ(w.body, R"({"version":"12.1 abc","api_version":"v1","status":"OK","status_message":"all good",)"
                    R"("status_details":[{"k":"db","v":"up"},{"k":"Build date","v":""},{"k":"caller","v":"c"}],)"
                    R"("app_id":"app-1"})");
  // The reply works on a copy: the record keeps its own details.
  ASSERT_EQ(s.StatusDetails.size(), 1u);

  s.BuildDate = "2026-12-16";
  // Only CPU is filled: the unset statistics parts are written as null, and the empty slot and
  // unset fields of the CPU list are written as null, zero or empty.
  s.Statistics.emplace();
  model::status::CPU cpu;
  cpu.Cores = 4;
  cpu.Mhz = 2400;
  s.Statistics->CPU = {std::nullopt, cpu};
  RecordingWriter r;
  s.Response(r);
  EXPECT_NE(r.body.find(R"({"k":"Build date","v":"2026-12-16"}])"), std::string::npos) << r.body;
  EXPECT_NE(
      r.body.find(
          R"("statistics":{"disk":null,"memory":null,"host":null,"cpu":[null,{"cpu":0,"family":"","model":"","cores":4,"modelName":"","mhz":2400,"cacheSize":0}]})"),
      std::string::npos)
      << r.body;
}

// A writer thread keeps calling Set while this thread builds replies, so the reply's shared-lock
// copy runs against Set's exclusive lock.
TEST(ServiceStatusTest, SetAndResponseRunTogether) {
  ServiceStatus s;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) s.Set(i % 2 ? "OK" : "DEGRADED", "m", "a", {{"i", std::to_string(i)}});
  });
  for (int i = 0; i < 200; ++i) {
    RecordingWriter w;
    s.Response(w);
    EXPECT_EQ(w.status, 200);
  }
  writer.join();
}

TEST(ServiceStatusTest, RecordsRoundTrip) {
  const std::string text =
      R"({"variant":"v","version":"1","api_version":"2","status":"OK","status_message":"m",)"
      R"("status_details":[{"k":"a","v":"b"}],"app_id":"id","connected_components":[{"component_name":"db",)"
      R"("component_type":"sql","host_address":"h:1","component_details":{"a":"1","b":"2"}}],)"
      R"("statistics":{"disk":{"path":"/","total":18446744073709551615,"used":1,"free":2,"usedPercent":3},)"
      R"("memory":{"total":4,"used":5,"free":6},"host":{"hostname":"h","os":"linux","platform":"p",)"
      R"("platformFamily":"f","platformVersion":"1","kernelVersion":"6","kernelArch":"x86_64",)"
      R"("virtualizationSystem":"kvm","virtualizationRole":"guest","hostid":"hid"},)"
      R"("cpu":[{"cpu":0,"family":"6","model":"85","cores":2,"modelName":"Xeon","mhz":2593.906,"cacheSize":-1}]}})";
  auto s = json::Decode<ServiceStatus>(text);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Re-encoding the decoded record gives back the text byte for byte, so every field keeps its
  // value and key order follows JsonFields.
  EXPECT_EQ(json::Encode(*s).value(), text);
  // A default record writes only the keys without kOmitEmpty.
  EXPECT_EQ(json::Encode(ServiceStatus{}).value(),
            R"({"version":"","api_version":"","status":"","status_message":"","app_id":""})");
  const char* bad[] = {
      R"({"statistics":{"disk":{"used":-1}}})",
      R"({"statistics":{"cpu":[{"cores":2147483648}]}})",
      R"({"statistics":{"cpu":[{"cores":2.0}]}})",
      R"({"connected_components":[{"component_details":{"a":1}}]})",
  };
  // Each bad input fails to decode: a negative used disk size, core counts of 2147483648 and 2.0,
  // and a number where component details hold strings.
  for (const char* in : bad) EXPECT_FALSE(json::Decode<ServiceStatus>(in).has_value()) << in;
  EXPECT_EQ(ErrInvalidAddress().Message(), "invalid address");
  EXPECT_EQ(ErrAdministrativelyProhibited().Message(), "administratively prohibited");
  EXPECT_EQ(ErrUnsupportedAddressType().Message(), "unsupported address type");
}

}  // namespace
}  // namespace zelvo::misc
