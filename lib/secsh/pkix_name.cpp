/*
 * Turns a distinguished name into one line of text. PKIXAttributeShortName maps each attribute's
 * dotted type identifier through a fixed table. PKIXNameToString writes the attributes in their
 * stored order as name=value, joined by the separator, and escapes only the separator inside
 * values.
 */
#include "lib/secsh/pkix_name.h"

#include <map>

namespace zelvo::secsh {

std::string_view PKIXAttributeShortName(std::string_view oid) {
  // Keyed by dotted identifier; std::less<> lets find take the string_view directly instead of
  // first building a key.
  static const std::map<std::string_view, std::string_view, std::less<>> kShortNames = {
      {"2.5.4.3", "CN"},
      {"2.5.4.4", "SN"},
      {"2.5.4.5", "serialNumber"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "streetAddress"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"2.5.4.12", "title"},
      {"2.5.4.17", "postalCode"},
      {"2.5.4.42", "GN"},
      {"2.5.4.43", "initials"},
      {"2.5.4.44", "generationQualifier"},
      {"2.5.4.46", "dnQualifier"},
      {"2.5.4.65", "pseudonym"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
      {"0.9.2342.19200300.100.1.1", "userid"},
  };
  auto it = kShortNames.find(oid);
  // An identifier absent from the table yields an empty view, which PKIXNameToString takes as the
  // signal to print the dotted identifier itself.
  return it == kShortNames.end() ? std::string_view() : it->second;
}

std::string PKIXNameToString(const crypto::DistinguishedName& name, std::string_view separator,
                             std::string_view escape) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const crypto::NameAttribute& attr = name[i];
    if (i > 0) out += separator;
    const std::string_view short_name = PKIXAttributeShortName(attr.oid);
    out += short_name.empty() ? std::string_view(attr.oid) : short_name;
    out += '=';
    const std::string_view value = attr.value;
    // An empty separator is never searched for: find of an empty string matches at every position,
    // so the loop below would never move past it.
    if (separator.empty()) {
      out += value;
      continue;
    }
    size_t from = 0;
    // from marks the first byte of the value not yet copied; with separator "," and escape "\" the
    // value a,b,c comes out as a\,b\,c.
    for (size_t at = value.find(separator); at != std::string_view::npos; at = value.find(separator, from)) {
      out += value.substr(from, at - from);
      out += escape;
      out += separator;
      from = at + separator.size();
    }
    out += value.substr(from);
  }
  return out;
}

}  // namespace zelvo::secsh
