/*
 * Declares the host store records: the search body, a host with its keys, certificate, services
 * and principals, and the search reply. Each record lists its JSON keys in JsonFields, one visitor
 * call per field, in key order. The same list serves both writing and reading, and kOmitEmpty
 * leaves a key out when its value is empty. Defaulted operator== compares every field in order.
 * Only HostObject has logic of its own, deciding from its services whether it counts toward the
 * limits.
 */
#pragma once
// Host store records: the host search body and the hosts it returns. Plain
// values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/utils/json/json.h"

namespace zelvo::model::host {

// Body of the host search; the agents fill Keywords and Service only.
struct HostSearchObject {
  std::string Keywords;
  std::vector<std::string> DistinguishedName;
  std::string ExternalID;
  std::string InstanceID;
  std::string SourceID;
  std::string ZelvoConfigured;
  std::vector<std::string> CommonName;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::vector<std::string> Address;
  std::vector<std::string> Service;
  // Port numbers are 64-bit here, as in HostServiceObject.
  std::vector<int64_t> Port;
  std::vector<std::string> Zone;
  std::vector<std::string> HostType;
  std::vector<std::string> HostClassification;
  std::vector<std::string> Role;
  std::vector<std::string> Scope;
  bool IgnoreDisabledSources = false;
  std::vector<std::string> Tags;

  // Every key carries kOmitEmpty, so empty strings and lists are not sent and a body holds only
  // the criteria that were filled.
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("keywords", s.Keywords, json::kOmitEmpty);
    v("distinguished_name", s.DistinguishedName, json::kOmitEmpty);
    v("external_id", s.ExternalID, json::kOmitEmpty);
    v("instance_id", s.InstanceID, json::kOmitEmpty);
    v("source_id", s.SourceID, json::kOmitEmpty);
    v("zelvo_configured", s.ZelvoConfigured, json::kOmitEmpty);
    v("common_name", s.CommonName, json::kOmitEmpty);
    v("organization", s.Organization, json::kOmitEmpty);
    v("organizational_unit", s.OrganizationalUnit, json::kOmitEmpty);
    v("address", s.Address, json::kOmitEmpty);
    v("service", s.Service, json::kOmitEmpty);
    v("port", s.Port, json::kOmitEmpty);
    v("zone", s.Zone, json::kOmitEmpty);
    v("host_type", s.HostType, json::kOmitEmpty);
    v("host_classification", s.HostClassification, json::kOmitEmpty);
    v("role", s.Role, json::kOmitEmpty);
    v("scope", s.Scope, json::kOmitEmpty);
    v("ignore_disabled_sources", s.IgnoreDisabledSources, json::kOmitEmpty);
    v("tags", s.Tags, json::kOmitEmpty);
  }
  bool operator==(const HostSearchObject&) const = default;
};

struct HostSSHPubKeysObject {
  std::string Key;
  std::string FingerPrint;

  // Both keys are always written.
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("key", s.Key);
    v("fingerprint", s.FingerPrint);
  }
  bool operator==(const HostSSHPubKeysObject&) const = default;
};

// Facts about a host's TLS certificate.
struct HostCertificateInfoObject {
  std::string Subject;
  std::string Issuer;
  std::string Serial;
  std::string NotBefore;
  std::string NotAfter;
  std::vector<std::string> DNSNames;
  std::vector<std::string> EmailAddresses;
  std::vector<std::string> IPAddresses;
  std::string FingerPrintSHA1;
  std::string FingerPrintSHA256;

  // Every key is left out when empty, so a partly known certificate writes only what is known.
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("subject", s.Subject, json::kOmitEmpty);
    v("issuer", s.Issuer, json::kOmitEmpty);
    v("serial", s.Serial, json::kOmitEmpty);
    v("not_before", s.NotBefore, json::kOmitEmpty);
    v("not_after", s.NotAfter, json::kOmitEmpty);
    v("dns_names", s.DNSNames, json::kOmitEmpty);
    v("email_addresses", s.EmailAddresses, json::kOmitEmpty);
    v("ip_addresses", s.IPAddresses, json::kOmitEmpty);
    v("fingerprint_sha1", s.FingerPrintSHA1, json::kOmitEmpty);
    v("fingerprint_sha256", s.FingerPrintSHA256, json::kOmitEmpty);
  }
  bool operator==(const HostCertificateInfoObject&) const = default;
};

// One service of a host.
struct HostServiceObject {
  std::string Service;  // "SSH", "RDP", ...
  std::string Address;
  // Defaults to 0 and is written even when unset.
  int64_t Port = 0;
  std::string Source;
  std::string Realm;
  std::string LoginPageURL;
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestUrl;
  std::string LoginRequestPasswordProperty;
  std::string AuthType;
  std::string HealthCheckStatus;
  std::string HealthCheckStatusUpdated;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("service", s.Service);
    v("address", s.Address);
    v("port", s.Port);
    v("source", s.Source);
    // Realm is the only key of a service left out when empty; the login and status keys are
    // written even as empty strings.
    v("realm", s.Realm, json::kOmitEmpty);
    v("login_page_url", s.LoginPageURL);
    v("username_field_name", s.UsernameFieldName);
    v("password_field_name", s.PasswordFieldName);
    v("login_request_url", s.LoginRequestUrl);
    v("login_request_password_property", s.LoginRequestPasswordProperty);
    v("auth_type", s.AuthType);
    // The health-check fields go out under the keys status and status_updated, not under their
    // field names.
    v("status", s.HealthCheckStatus);
    v("status_updated", s.HealthCheckStatusUpdated);
  }
  bool operator==(const HostServiceObject&) const = default;
};

struct HostRoleObject {
  std::string ID;
  std::string Name;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID);
    v("name", s.Name);
  }
  bool operator==(const HostRoleObject&) const = default;
};

struct HostPrincipalApplicationsObject {
  std::string Name;
  std::string Application;
  std::string Arguments;
  std::string WorkingDirectory;

  // All four keys are left out when empty.
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("name", s.Name, json::kOmitEmpty);
    v("application", s.Application, json::kOmitEmpty);
    v("arguments", s.Arguments, json::kOmitEmpty);
    v("working_directory", s.WorkingDirectory, json::kOmitEmpty);
  }
  bool operator==(const HostPrincipalApplicationsObject&) const = default;
};

struct SSHServiceOptionsObject {
  bool Shell = false;
  bool FileTransfer = false;
  bool Exec = false;
  bool Tunnels = false;
  bool X11 = false;
  bool Other = false;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    // All six flags are written, false included.
    v("shell", s.Shell);
    v("file_transfer", s.FileTransfer);
    v("exec", s.Exec);
    v("tunnels", s.Tunnels);
    v("x11", s.X11);
    v("other", s.Other);
  }
  bool operator==(const SSHServiceOptionsObject&) const = default;
};

// Same layout for the RDP and web options.
struct RDPServiceOptionsObject {
  bool FileTransfer = false;
  bool Audio = false;
  bool Clipboard = false;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("file_transfer", s.FileTransfer);
    v("audio", s.Audio);
    v("clipboard", s.Clipboard);
  }
  bool operator==(const RDPServiceOptionsObject&) const = default;
};

// Inherits the three flags and their JsonFields, so web options write the same keys as RDP
// options; its own operator== compares those inherited flags.
struct WebServiceOptionsObject : RDPServiceOptionsObject {
  bool operator==(const WebServiceOptionsObject&) const = default;
};

// Per-protocol options of a principal.
struct HostServiceOptionsObject {
  std::optional<SSHServiceOptionsObject> SSHServiceOptions;
  std::optional<RDPServiceOptionsObject> RDPServiceOptions;
  std::optional<WebServiceOptionsObject> WebServiceOptions;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    // A protocol with no options set is left out of the object.
    v("ssh", s.SSHServiceOptions, json::kOmitEmpty);
    v("rdp", s.RDPServiceOptions, json::kOmitEmpty);
    v("web", s.WebServiceOptions, json::kOmitEmpty);
  }
  bool operator==(const HostServiceOptionsObject&) const = default;
};

// One account on a host and the roles that may use it.
struct HostPrincipalsObject {
  std::string Principal;
  std::string Passphrase;  // secret
  bool UseUserAccount = false;
  std::string Source;
  std::vector<HostRoleObject> Roles;
  std::vector<HostPrincipalApplicationsObject> Applications;
  std::optional<HostServiceOptionsObject> ServiceOptions;

  // Log form; never shows the passphrase.
  std::string String() const;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("principal", s.Principal);
    // The JSON form carries the passphrase; only String() leaves it out.
    v("passphrase", s.Passphrase);
    v("use_user_account", s.UseUserAccount);
    v("source", s.Source);
    // Roles and applications have no kOmitEmpty, so they are written even when empty.
    v("roles", s.Roles);
    v("applications", s.Applications);
    v("service_options", s.ServiceOptions, json::kOmitEmpty);
  }
  bool operator==(const HostPrincipalsObject&) const = default;
};

// A key-value pair written under the short keys k and v.
struct HostStatusObject {
  std::string Key;
  std::string Value;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("k", s.Key);
    v("v", s.Value);
  }
  bool operator==(const HostStatusObject&) const = default;
};

// One host. No key is left out when written.
struct HostObject {
  std::string ID;
  // These optional flags keep three states; with no kOmitEmpty, an unset flag is written as null
  // rather than false.
  std::optional<bool> Deployable;
  std::optional<bool> Tofu;
  std::optional<bool> StandAloneHost;
  std::string ExternalID;
  std::string InstanceID;
  std::vector<HostSSHPubKeysObject> SSHHostPubKeys;
  // The certificate as received, next to its parsed facts in HostCertificate, which is written as
  // null when absent.
  std::string HostCertificateRaw;
  std::optional<HostCertificateInfoObject> HostCertificate;
  std::string ContactAddress;
  std::vector<HostServiceObject> Services;
  std::vector<HostPrincipalsObject> Principals;
  std::string SourceID;
  std::string CloudProvider;
  std::string CloudProviderRegion;
  std::vector<HostStatusObject> Status;
  std::string Created;
  std::string Updated;
  std::string UpdatedBy;
  std::string ZelvoConfigured;
  std::string DistinguishedName;
  std::string CommonName;  // the display name
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Zone;
  std::vector<std::string> Scope;
  std::string HostType;
  std::string HostClassification;
  std::string Comment;
  std::vector<std::string> Addresses;
  std::optional<bool> AuditEnabled;
  std::vector<std::string> Tags;

  // The Address of every service, in order, duplicates kept.
  std::vector<std::string> GetServiceAddresses() const;
  // A host counts toward the host limit once it has at least one service.
  bool AffectsMaxCount() const { return !Services.empty(); }
  // Counts toward the audit limit only when the host has a service and AuditEnabled is true. An
  // unset flag counts as off, so a host with services and no audit flag adds nothing here.
  bool AffectsMaxAuditCount() const { return !Services.empty() && AuditEnabled.value_or(false); }

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID);
    v("deployable", s.Deployable);
    v("tofu", s.Tofu);
    v("stand_alone_host", s.StandAloneHost);
    v("external_id", s.ExternalID);
    v("instance_id", s.InstanceID);
    v("ssh_host_public_keys", s.SSHHostPubKeys);
    v("host_certificate_raw", s.HostCertificateRaw);
    v("host_certificate", s.HostCertificate);
    v("contact_address", s.ContactAddress);
    v("services", s.Services);
    v("principals", s.Principals);
    v("source_id", s.SourceID);
    v("cloud_provider", s.CloudProvider);
    v("cloud_provider_region", s.CloudProviderRegion);
    v("status", s.Status);
    v("created", s.Created);
    v("updated", s.Updated);
    v("updated_by", s.UpdatedBy);
    v("zelvo_configured", s.ZelvoConfigured);
    v("distinguished_name", s.DistinguishedName);
    v("common_name", s.CommonName);
    v("organization", s.Organization);
    v("organizational_unit", s.OrganizationalUnit);
    v("zone", s.Zone);
    v("scope", s.Scope);
    v("host_type", s.HostType);
    v("host_classification", s.HostClassification);
    v("comment", s.Comment);
    v("addresses", s.Addresses);
    v("audit_enabled", s.AuditEnabled);
    v("tags", s.Tags);
  }
  bool operator==(const HostObject&) const = default;
};

// Reply of the host search.
struct HostsGetResponseObject {
  // Count is carried as sent and is not derived from Items.
  int64_t Count = 0;
  std::vector<HostObject> Items;

  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("count", s.Count);
    v("items", s.Items);
  }
  bool operator==(const HostsGetResponseObject&) const = default;
};

}  // namespace zelvo::model::host
