#pragma once
// Command-line options in the manner of Go's flag package, shared by the
// command-line programs of the suite.
//
// A FlagSet holds options registered in order. Parsing takes one or two
// dashes before a name, "-name=value" and "-name value" for valued options,
// "-b", "-b=true" or "-b=false" for switches (a switch never takes the next
// argument), and stops at the first argument that is not an option, after a
// lone "--" (which is consumed), or at a lone "-" (which is kept). "-h",
// "-help" and "--help" ask for the usage listing unless a program registers
// such a name itself. Messages and the listing follow Go's texts, so scripts
// written against the older tools keep working. The caller decides what a
// failed parse does (the programs end with status 2).
//
// A FlagSet and the values it hands out are owned by one thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zelvo::flags {

enum class Outcome {
  kOk,     // every option parsed; Args() holds the rest
  kHelp,   // -h or -help: the usage listing was asked for
  kError,  // a bad option: Error() holds Go's message for it
};

class FlagSet {
 public:
  // `name` is shown in "Usage of %s:"; programs pass their argv[0].
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Registration returns the value's storage, valid for the set's lifetime and
  // holding the default until parsing sets it. A name registered twice aborts:
  // it is a programming error.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);

  // Parses the arguments after the program name.
  Outcome Parse(std::span<const std::string> args);
  Outcome Parse(int argc, const char* const* argv);  // skips argv[0]

  // Go's error text of the last failed parse ("flag needs an argument: -a").
  const std::string& Error() const { return error_; }
  // What Go prints on a failed parse: the error line (none for help) and the
  // usage listing.
  std::string Diagnostic() const;
  // "Usage of NAME:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per option, sorted by name: "  -name type\n    \tusage (default ...)\n".
  std::string Defaults() const;

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(std::string_view name) const;

  // Where an option's value text came from: the index into the parsed
  // arguments and the byte offset of the value inside that argument. Lets a
  // program overwrite secrets in its own argument memory.
  struct Source {
    size_t index;
    size_t offset;
  };
  std::optional<Source> ValueSource(std::string_view name) const;

 private:
  struct Flag;
  Flag& add(std::string name, std::string usage);
  Outcome fail(std::string message);
  Outcome parseOne(std::span<const std::string> args, size_t& i, bool& done);

  std::string name_;
  std::vector<std::unique_ptr<Flag>> order_;
  std::map<std::string, Flag*, std::less<>> byName_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

// Go's strconv.ParseInt(s, 0, bits) with `bits` from 1 to 64: a sign, then a
// base prefix ("0x", "0o", "0b", or a leading "0" for octal), "_" only between
// digits or after a prefix. Errors: "parse error" for malformed text, "value
// out of range" for a number that does not fit.
Result<int64_t> ParseInt(std::string_view s, int bits);

}  // namespace zelvo::flags
