#pragma once
// A service's status record and the answer to its status requests.
//
// ServiceStatus is shared by the request handlers of one service: its owner
// fills Version, ApiVersion, Variant, BuildDate, ConnectedComponents and
// Statistics before serving; Set changes the rest under the write lock, and
// ResponseWithDetails copies the record under the read lock and builds the
// reply from the copy, so replies never hold the lock.

#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/json/json.h"
#include "lib/utils/model/status/status.h"
#include "lib/utils/response/response.h"

namespace zelvo::misc {

class ServiceStatus {
 public:
  ServiceStatus() = default;
  // Copies take the source's read lock; the lock itself is not copied.
  ServiceStatus(const ServiceStatus& other);
  ServiceStatus& operator=(const ServiceStatus& other);

  std::string BuildDate;  // never written to JSON

  std::string Variant;
  std::string Version;
  std::string ApiVersion;
  std::string Status;
  std::string StatusMessage;
  std::vector<model::status::KeyValue> StatusDetails;
  std::string ApplicationID;
  std::vector<model::status::ConnectedComponent> ConnectedComponents;
  std::optional<model::status::SystemStats> Statistics;

  // Sets the status, message, application ID and a copy of the details.
  void Set(std::string status, std::string message, std::string app_id,
           const std::vector<model::status::KeyValue>& details);
  // Answers a status request: the record with "Build date", the notification
  // status when there is one, and `extra`, as a 200 reply.
  void ResponseWithDetails(response::ReplyWriter& w, const std::vector<model::status::KeyValue>& extra) const;
  void Response(response::ReplyWriter& w) const { ResponseWithDetails(w, {}); }

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("variant", s.Variant, json::kOmitEmpty);
    v("version", s.Version);
    v("api_version", s.ApiVersion);
    v("status", s.Status);
    v("status_message", s.StatusMessage);
    v("status_details", s.StatusDetails, json::kOmitEmpty);
    v("app_id", s.ApplicationID);
    v("connected_components", s.ConnectedComponents, json::kOmitEmpty);
    v("statistics", s.Statistics, json::kOmitEmpty);
  }

 private:
  void CopyFieldsFrom(const ServiceStatus& other);
  mutable std::shared_mutex mu_;
};

// Package errors kept for the services that share this package.
const Error& ErrAdministrativelyProhibited();  // "administratively prohibited"
const Error& ErrInvalidAddress();              // "invalid address"
const Error& ErrUnsupportedAddressType();      // "unsupported address type"

}  // namespace zelvo::misc
