#pragma once
// Distinguished names as text, attribute by attribute in encoding order.

#include <string>
#include <string_view>

#include "lib/secsh/crypto/x509.h"

namespace zelvo::secsh {

// "name=value" items joined by `separator`: each attribute named by its short
// name (CN, O, ...) or else its dotted identifier, with `escape` put in front
// of every occurrence of `separator` inside a value; nothing else is escaped.
std::string PKIXNameToString(const crypto::DistinguishedName& name, std::string_view separator,
                             std::string_view escape);

// The short name of an attribute type, or empty when the table has none.
std::string_view PKIXAttributeShortName(std::string_view oid);

}  // namespace zelvo::secsh
