#pragma once
// Reading trust anchors as the configuration and the command line name them,
// for any holder of anchors (the HTTPS transport, the authorizer client): the
// holder checks and keeps each DER certificate itself. Pure functions over the
// file system, thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/bytes.h"
#include "lib/base/error.h"

namespace zelvo::http {

// Standard base64 (with "=") of a text holding a PEM block: the first block's
// bytes to `add`. "Invalid PEM data" when the text holds none; the decoder's
// error when the base64 is bad.
Status AddAnchorFromData(std::string_view data, const std::function<Status(ByteView der)>& add);

// The whole file: "open <path>: <reason>" or "read <path>: <reason>" when it cannot be read.
Result<Bytes> ReadAnchorFile(const std::string& path);

// Every entry of `dir` whose name ends in ".cer", in name order, to `add_file`
// as "<dir>/<name>"; the first failure stops. "open <dir>: <reason>" when the
// directory cannot be listed.
Status ForEachAnchorFile(const std::string& dir, const std::function<Status(const std::string& path)>& add_file);

}  // namespace zelvo::http
