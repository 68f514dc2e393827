/*
 * Parses command-line options against a set of registered options and renders their usage listing.
 * String, Bool and Int register a Flag through add and return a pointer into that Flag's value
 * variant. Parse hands each argument to parseOne, which writes values through the same variant so
 * those pointers see them, and stops at the first non-option; what remains goes to Args. Failures
 * store their message through fail, and Diagnostic puts that message above the listing.
 */
#include "lib/utils/flags/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <variant>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace zelvo::flags {

// The active alternative of value is fixed at registration and decides how parseOne reads a value
// and how Defaults labels it; set and source are written only by parsing, and source only for
// string and integer options.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::variant<std::string, bool, int64_t> value;
  std::string defText;  // the default as Go's String() prints it
  bool set = false;
  std::optional<Source> source;
};

// The range is checked only after every character is read, so a bad character after an overflow
// still gives the parse error. Example: "-0x_1f" with 32 bits has a sign and base 16, then acc
// becomes 31, and the result is -31.
Result<int64_t> ParseInt(std::string_view s, int bits) {
  static const Error kParse("parse error");
  static const Error kRange("value out of range");
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(kParse);
  int base = 10;
  // An underscore may only follow a digit or a base prefix and precede a digit.
  bool afterDigit = false;
  // A lone "0" stays decimal. Any other "0" without a prefix letter means octal, so "08" fails on
  // its 8 and "0_7" reads as 7.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = ToLowerAscii(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      if (s.empty()) return Fail(kParse);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // Counting the prefix as a digit lets one underscore follow it, as in "0x_16".
    afterDigit = true;
  }
  uint64_t acc = 0;
  bool overflow = false, afterUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return Fail(kParse);
      afterDigit = false;
      afterUnderscore = true;
      continue;
    }
    // Anything other than a digit or letter maps to 99, so the single base comparison rejects it
    // along with digits too large for the base.
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'z' ? c - 'a' + 10
            : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return Fail(kParse);
    afterDigit = true;
    afterUnderscore = false;
    // acc*base + d fits in 64 bits exactly when acc ≤ (max − d)/base. Past that point overflow is
    // only marked, and the loop goes on checking syntax.
    if (acc > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (afterUnderscore) return Fail(kParse);
  // With bits clamped to 1..64 this is 2^(bits−1). For 32 bits it is 2147483648, which a negative
  // value may reach and a positive one may not.
  const uint64_t magnitude = uint64_t{1} << (std::clamp(bits, 1, 64) - 1);
  if (overflow || acc > (neg ? magnitude : magnitude - 1)) return Fail(kRange);
  // Unsigned negation followed by the cast turns a magnitude of 2^63 into INT64_MIN.
  return neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::~FlagSet() = default;

// Each Flag gets its own heap block owned by order_, so its address and the returned value
// pointers stay fixed as more options are added. byName_ keeps sorted name keys with plain
// pointers to those blocks.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage) {
  if (byName_.contains(name)) std::abort();
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->usage = std::move(usage);
  Flag& ref = *flag;
  byName_.emplace(ref.name, &ref);
  order_.push_back(std::move(flag));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage));
  // The default text is copied before def is moved into the variant.
  f.defText = def;
  f.value = std::move(def);
  return &std::get<std::string>(f.value);
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage));
  f.defText = def ? "true" : "false";
  f.value = def;
  return &std::get<bool>(f.value);
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag& f = add(std::move(name), std::move(usage));
  f.defText = std::to_string(def);
  f.value = def;
  return &std::get<int64_t>(f.value);
}

Outcome FlagSet::fail(std::string message) {
  error_ = std::move(message);
  return Outcome::kError;
}

// Because argv[0] is dropped, Source indexes count from argv[1]: index 1 means argv[2].
Outcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return Parse(args);
}

// error_ and rest_ are reset on each call, but option values and set marks from an earlier call
// remain. On help or error it returns before filling rest_.
Outcome FlagSet::Parse(std::span<const std::string> args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    Outcome o = parseOne(args, i, done);
    if (o != Outcome::kOk) return o;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// Advances i past each argument it consumes: one for the option, or two when a valued option takes
// the next argument. On a non-option it sets done without advancing, so that argument stays in
// Args.
Outcome FlagSet::parseOne(std::span<const std::string> args, size_t& i, bool& done) {
  const std::string& s = args[i];
  // Both the empty string and a lone "-" end the options and are kept.
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Outcome::kOk;
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      i++;
      done = true;
      return Outcome::kOk;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  // Rejects a third dash ("---a") and an empty name before "=" ("-=a").
  if (name[0] == '-' || name[0] == '=') return fail(Format("bad flag syntax: %s", s));
  const size_t argIndex = i++;
  std::optional<std::string_view> value;
  size_t valueIndex = argIndex, valueOffset = 0;
  // Only the first "=" splits, so "--a=s=t" gives "s=t". In "--user=bob:pw", eq is 4, so the value
  // starts at offset 2 + 4 + 1 = 7.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    valueOffset = dashes + eq + 1;
    name = name.substr(0, eq);
  }
  auto it = byName_.find(name);
  if (it == byName_.end()) {
    // Reached only when no option of that name is registered, and "-help=1" asks for help too.
    if (name == "help" || name == "h") {
      error_.clear();
      return Outcome::kHelp;
    }
    return fail(Format("flag provided but not defined: -%s", name));
  }
  Flag& f = *it->second;
  if (auto* b = std::get_if<bool>(&f.value)) {
    // A switch without "=" becomes true and never takes the next argument, so "-c false" leaves
    // "false" in Args.
    std::optional<bool> v = value ? ParseBool(*value) : true;
    if (!v) return fail(Format("invalid boolean value %q for -%s: parse error", *value, name));
    *b = *v;
  } else {
    // The next argument is taken whatever it looks like, so "--path -d" sets path to "-d".
    if (!value && i < args.size()) {
      valueIndex = i++;
      value = args[valueIndex];
    }
    if (!value) return fail(Format("flag needs an argument: -%s", name));
    if (auto* str = std::get_if<std::string>(&f.value)) {
      *str = std::string(*value);
    } else if (auto n = ParseInt(*value, 64)) {
      std::get<int64_t>(f.value) = *n;
    } else {
      return fail(Format("invalid value %q for flag -%s: %s", *value, name, n.error().Message()));
    }
    f.source = Source{valueIndex, valueOffset};
  }
  f.set = true;
  return Outcome::kOk;
}

std::string FlagSet::Diagnostic() const {
  if (error_.empty()) return Usage();
  return error_ + "\n" + Usage();
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : Format("Usage of %s:\n", name_);
  return out + Defaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  // byName_ is ordered by name, so entries come out sorted.
  for (const auto& [name, f] : byName_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value, as in Go.
    std::string usage = f->usage;
    std::string typeName;
    // Only the first pair of back quotes counts: "a `number` of things" gives the type "number"
    // and drops the quotes from the usage.
    size_t open = usage.find('`');
    size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      typeName = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
    } else if (std::holds_alternative<std::string>(f->value)) {
      typeName = "string";
    } else if (std::holds_alternative<int64_t>(f->value)) {
      typeName = "int";
    }
    if (!typeName.empty()) line += " " + typeName;
    // Only a one-letter switch, like "  -v", is at most 4 characters, and its usage follows on the
    // same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A string default is shown quoted unless it is empty. Other defaults are hidden when they
    // print as "false" or "0".
    if (std::holds_alternative<std::string>(f->value)) {
      if (!f->defText.empty()) line += Format(" (default %q)", f->defText);
    } else if (f->defText != "false" && f->defText != "0") {
      line += " (default " + f->defText + ")";
    }
    out += line + "\n";
  }
  return out;
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = byName_.find(name);
  return it != byName_.end() && it->second->set;
}

// Returns nothing for an unknown name, a switch, or a valued option that was not given.
std::optional<FlagSet::Source> FlagSet::ValueSource(std::string_view name) const {
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second->source;
}

}  // namespace zelvo::flags
