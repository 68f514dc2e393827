/*
 * Implements the locking copies of ServiceStatus, the status update, the status reply and three
 * shared error values. Copies read the source under its shared lock, and Set writes under the
 * exclusive lock. The reply copies the record first and adds its extra details to that copy, so
 * the record itself never changes.
 */
#include "lib/utils/misc/status.h"

#include <mutex>

#include "lib/utils/caching/caching.h"

namespace zelvo::misc {

ServiceStatus::ServiceStatus(const ServiceStatus& other) {
  std::shared_lock lock(other.mu_);
  CopyFieldsFrom(other);
}

ServiceStatus& ServiceStatus::operator=(const ServiceStatus& other) {
  // Without this check, taking a shared and an exclusive lock on the same mutex would deadlock.
  if (this == &other) return *this;
  std::shared_lock theirs(other.mu_, std::defer_lock);
  std::unique_lock mine(mu_, std::defer_lock);
  // std::lock takes both locks without deadlock even when two threads assign each object to the
  // other at once.
  std::lock(theirs, mine);
  CopyFieldsFrom(other);
  return *this;
}

// Callers must already hold the locks; the mutex itself is never copied.
void ServiceStatus::CopyFieldsFrom(const ServiceStatus& o) {
  BuildDate = o.BuildDate;
  Variant = o.Variant;
  Version = o.Version;
  ApiVersion = o.ApiVersion;
  Status = o.Status;
  StatusMessage = o.StatusMessage;
  StatusDetails = o.StatusDetails;
  ApplicationID = o.ApplicationID;
  ConnectedComponents = o.ConnectedComponents;
  Statistics = o.Statistics;
}

void ServiceStatus::Set(std::string status, std::string message, std::string app_id,
                        const std::vector<model::status::KeyValue>& details) {
  // The copy is made before the lock is taken, so the exclusive hold covers only the moves.
  std::vector<model::status::KeyValue> copy = details;
  std::unique_lock lock(mu_);
  Status = std::move(status);
  StatusMessage = std::move(message);
  ApplicationID = std::move(app_id);
  StatusDetails = std::move(copy);
}

void ServiceStatus::ResponseWithDetails(response::ReplyWriter& w,
                                        const std::vector<model::status::KeyValue>& extra) const {
  // The copy constructor holds this record's shared lock only while copying; the additions and the
  // reply run unlocked.
  ServiceStatus copy(*this);
  copy.StatusDetails.push_back({"Build date", copy.BuildDate});
  if (std::string note = caching::NotificationStatusText(); !note.empty()) {
    copy.StatusDetails.push_back({"Notification status", std::move(note)});
  }
  copy.StatusDetails.insert(copy.StatusDetails.end(), extra.begin(), extra.end());
  response::Respond(w, 200, &copy);
}

// Built on the first call; every call returns the same object.
const Error& ErrAdministrativelyProhibited() {
  static const Error err("administratively prohibited");
  return err;
}

const Error& ErrInvalidAddress() {
  static const Error err("invalid address");
  return err;
}

const Error& ErrUnsupportedAddressType() {
  static const Error err("unsupported address type");
  return err;
}

}  // namespace zelvo::misc
