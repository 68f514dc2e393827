/*
 * Plain structs for the authorizer service's JSON. Each struct has one JsonFields template that
 * names every field with its key, with the json library supplying the visitor v and the record s.
 * Client code fills the request records from its own types and turns the reply records back into
 * certificates, keys and CA entries. Most binary fields hold unpadded standard base64; ApiCA's
 * certificate is the exception.
 */
#pragma once
// The JSON records exchanged with the authorizer service, keys in the order
// written. Keys marked kOmitEmpty are left out when empty; on reading, unknown
// keys are ignored and missing ones read as empty or zero.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/utils/json/json.h"

namespace zelvo::api {

struct ApiIdentitiesRequest {
  // Always written, even when empty. The other five keys are dropped when empty.
  std::string PublicKey;
  std::string HostID, Hostname, Username, Service, RoleID;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("public_key", s.PublicKey);
    v("hostid", s.HostID, json::kOmitEmpty);
    v("hostname", s.Hostname, json::kOmitEmpty);
    v("username", s.Username, json::kOmitEmpty);
    v("service", s.Service, json::kOmitEmpty);
    v("roleid", s.RoleID, json::kOmitEmpty);
  }
};

struct ApiSshCertificate {
  std::string Type;  // "OpenSSH" or "X.509"
  std::string Data;
  // For "X.509", each entry is one unpadded base64 DER certificate and Data is not read. For
  // "OpenSSH", Data holds the unpadded base64 certificate blob.
  std::vector<std::string> Chain;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("type", s.Type);
    v("data", s.Data);
    v("chain", s.Chain);
  }
};

struct ApiSshKey {
  std::string Type, ID, GroupID, Comment, PublicKey, PublicKeyString;
  int64_t Size = 0;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("type", s.Type);
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("comment", s.Comment);
    // Unpadded base64 of the serialized key blob; a value that fails to decode fails the whole
    // identities reply.
    v("public_key", s.PublicKey);
    v("public_key_string", s.PublicKeyString);
    v("size", s.Size);
  }
};

struct ApiIdentitiesResponse {
  std::vector<ApiSshCertificate> Certificates;
  std::vector<ApiSshKey> PrincipalKeys;
  std::string Passphrase;
  int64_t ResponseCode = 0;
  std::string Message;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("certificates", s.Certificates);
    v("principal_keys", s.PrincipalKeys);
    v("passphrase", s.Passphrase);
    v("response_code", s.ResponseCode);
    v("message", s.Message);
  }
};

struct ApiSignRequest {
  std::string ID, GroupID, PublicKey, Type, Data;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    // Spelled "publicKey" here, unlike the "public_key" key of the other records, so renaming it
    // changes the wire format.
    v("publicKey", s.PublicKey);
    v("type", s.Type);
    v("data", s.Data);
  }
};

struct ApiSignResponse {
  // Unpadded base64. The client treats an empty value as a failure.
  std::string Signature;
  int64_t ResponseCode = 0;
  std::string Message;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("signature", s.Signature);
    v("response_code", s.ResponseCode);
    v("message", s.Message);
  }
};

struct ApiHealthCheckRequest {
  // Local time in RFC 3339 with nanoseconds, as made by ClientTime().
  std::string ClientTime;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("client_time", s.ClientTime);
  }
};

struct ApiHealthCheckResponse {
  // An empty list means the check passed; otherwise the entries are joined with ", " into the
  // error.
  std::vector<std::string> Errors;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("errors", s.Errors);
  }
};

struct ApiCA {
  std::string ID, GroupID, Type;
  int64_t Size = 0;
  // X509Certificate is padded standard base64 of DER, unlike the unpadded fields elsewhere; empty
  // means no certificate.
  std::string PublicKey, Comment, PublicKeyString, X509Certificate;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("type", s.Type);
    v("size", s.Size);
    v("public_key", s.PublicKey);
    v("comment", s.Comment);
    v("public_key_string", s.PublicKeyString);
    v("x509_certificate", s.X509Certificate);
  }
};

struct apiError {
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string HttpStatus;  // the reply's status text ("404 Not Found"), not read from the JSON
  // "code: message", else the code, else HttpStatus.
  std::string String() const;
  template <typename V, typename S>
  static void JsonFields(V& v, S& s) {
    v("error_code", s.ErrorCode);
    v("error_message", s.ErrorMessage);
  }
};

}  // namespace zelvo::api
