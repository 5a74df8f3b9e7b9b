/*
 * Checks a JSON value against a schema in two passes. The first walks the schema alone and returns
 * its first fault as text, empty for none; the second walks schema and value together and gathers
 * messages. The second reads most keyword values without testing their types, so it relies on the
 * first having passed, and a new keyword usually needs a branch in both. Both follow references
 * from the root schema and count nesting against one limit.
 */
#include "tools/framework/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/utf8.h"
#include "logging/log.h"

namespace veltrani::tools::validate {
namespace {

using core::Json;

// Counts schema steps, not value levels. A recursive list schema spends one step on the member and
// one on its $ref, so 64 steps reach about 32 list nodes.
constexpr std::size_t kMaxDepth = 64;

std::string show(const Json& v) { return core::dump_compact(v).value_or(std::string("?")); }

std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// 2.0 counts as an integer and 2.5 does not. Infinity needs its own test because truncating it
// gives infinity back.
bool is_integer(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// A count keyword (minLength, maxItems, ...) as the schema check lets it
// through: a non-negative integer, which may be written as 3.0 or lie
// beyond 64 bits, where it is as good as endless.
std::uint64_t count_of(const Json& k) {
  // Unsigned comes first because is_number_integer is also true for unsigned values, and one above
  // the signed range would not survive the int64 read.
  if (k.is_number_unsigned()) return k.get<std::uint64_t>();
  if (k.is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(k.get<std::int64_t>(), 0));
  const double d = k.get<double>();
  if (!(d > 0)) return 0;
  // The bound is tested before the cast because converting a double of 2^64 or more to uint64 is
  // undefined. So 3.0 gives 3 and 1e30 gives the largest count.
  return d < 0x1p64 ? static_cast<std::uint64_t>(d) : std::numeric_limits<std::uint64_t>::max();
}

bool has_type(const Json& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "number") return v.is_number();
  if (type == "integer") return is_integer(v);
  return false;
}

// Must list the same names as has_type: one accepted here but missing there would make every value
// fail that type.
bool known_type(std::string_view t) {
  return t == "null" || t == "boolean" || t == "object" || t == "array" || t == "string" ||
         t == "number" || t == "integer";
}

// JSON equality in which 1 and 1.0 are the same number.
bool same(const Json& a, const Json& b) {
  // Numbers are settled before the type comparison below, which would tell an integer from a
  // float. Two integers are not converted to double, which cannot hold every integer above 2^53.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and unique keys, finding each key of a in b is enough, as b then has no
    // room for another.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Escaping in one pass keeps an inserted ~ from being escaped again: a/b~c becomes a~1b~0c.
std::string pointer_escape(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Null means the reference is not local or leads nowhere. Dropping the # from #/$defs/node leaves
// the pointer /$defs/node; a malformed pointer throws while being parsed, which also ends as null.
const Json* resolve_ref(const Json& root, const std::string& ref) {
  if (ref == "#") return &root;
  if (ref.size() < 2 || ref[0] != '#' || ref[1] != '/') return nullptr;
  try {
    Json::json_pointer ptr(ref.substr(1));
    if (!root.contains(ptr)) return nullptr;
    return &root.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- compiling: the schema's own shape -----------------------------------

// The targets of "$ref"s already checked (or being checked): a reference
// may point anywhere in the document, under a keyword that is not checked
// on its own, and a recursive schema refers to itself.
using Checked = std::set<const Json*>;

std::string check_schema(const Json& root, const Json& s, std::size_t depth, Checked& checked);

// An empty list is refused because under anyOf or oneOf no branch could match and every value
// would fail.
std::string check_schema_array(const Json& root, const Json& v, std::string_view kw, std::size_t depth,
                               Checked& checked) {
  if (!v.is_array() || v.empty()) return fmt::format("\"{}\" must be a non-empty array of schemas", kw);
  for (const auto& sub : v) {
    if (auto e = check_schema(root, sub, depth + 1, checked); !e.empty()) return e;
  }
  return {};
}

// Unknown keywords pass, and const needs no test since any JSON value may stand there. The type
// tests here keep the validator's get_ref and get calls from throwing.
std::string check_schema(const Json& root, const Json& s, std::size_t depth, Checked& checked) {
  if (depth > kMaxDepth) return "schema nested too deeply";
  if (s.is_boolean()) return {};
  if (!s.is_object()) return fmt::format("{} is not a schema", show(s));
  for (auto it = s.begin(); it != s.end(); ++it) {
    const std::string& kw = it.key();
    const Json& v = *it;
    auto bad = [&](std::string_view what) { return fmt::format("\"{}\" must be {}", kw, what); };
    if (kw == "type") {
      if (v.is_string()) {
        if (!known_type(v.get_ref<const std::string&>())) return fmt::format("unknown type {}", show(v));
      } else if (v.is_array()) {
        for (const auto& t : v) {
          if (!t.is_string() || !known_type(t.get_ref<const std::string&>())) return fmt::format("unknown type {}", show(t));
        }
      } else {
        return bad("a type name or an array of them");
      }
    } else if (kw == "properties" || kw == "$defs" || kw == "definitions" || kw == "patternProperties") {
      if (!v.is_object()) return bad("an object");
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (kw == "patternProperties") {
          RE2 re(p.key(), RE2::Quiet);
          if (!re.ok()) return fmt::format("invalid pattern {}: {}", show(Json(p.key())), re.error());
        }
        if (auto e = check_schema(root, *p, depth + 1, checked); !e.empty()) return e;
      }
    } else if (kw == "required") {
      if (!v.is_array()) return bad("an array of strings");
      for (const auto& r : v) {
        if (!r.is_string()) return bad("an array of strings");
      }
    } else if (kw == "additionalProperties" || kw == "not") {
      if (auto e = check_schema(root, v, depth + 1, checked); !e.empty()) return e;
    } else if (kw == "items") {
      if (v.is_array()) {
        for (const auto& sub : v) {
          if (auto e = check_schema(root, sub, depth + 1, checked); !e.empty()) return e;
        }
      } else if (auto e = check_schema(root, v, depth + 1, checked); !e.empty()) {
        return e;
      }
    } else if (kw == "minimum" || kw == "maximum" || kw == "exclusiveMinimum" || kw == "exclusiveMaximum") {
      if (!v.is_number()) return bad("a number");
    } else if (kw == "multipleOf") {
      // Zero is refused because check_number divides by this value.
      if (!v.is_number() || v.get<double>() <= 0) return bad("a number above 0");
    } else if (kw == "minLength" || kw == "maxLength" || kw == "minItems" || kw == "maxItems") {
      if (!is_integer(v) || v.get<double>() < 0) return bad("a non-negative integer");
    } else if (kw == "uniqueItems") {
      if (!v.is_boolean()) return bad("a boolean");
    } else if (kw == "pattern") {
      if (!v.is_string()) return bad("a string");
      RE2 re(v.get_ref<const std::string&>(), RE2::Quiet);
      if (!re.ok()) return fmt::format("invalid pattern {}: {}", show(v), re.error());
    } else if (kw == "enum") {
      if (!v.is_array()) return bad("an array");
    } else if (kw == "anyOf" || kw == "oneOf" || kw == "allOf") {
      if (auto e = check_schema_array(root, v, kw, depth, checked); !e.empty()) return e;
    } else if (kw == "$ref") {
      const Json* target = v.is_string() ? resolve_ref(root, v.get_ref<const std::string&>()) : nullptr;
      if (!target) return fmt::format("unresolvable reference {}", show(v));
      // The target is recorded before its own check begins, so when a node schema has a next
      // member that refers back to node, the inner reference finds it in the set and stops.
      // Recording it afterwards would recurse until the depth limit rejected the schema.
      if (checked.insert(target).second) {
        if (auto e = check_schema(root, *target, depth + 1, checked); !e.empty()) return e;
      }
    }
  }
  return {};
}

// ---- validating -----------------------------------------------------------

struct Validator {
  const Json& root;
  std::vector<std::string>* errors;  // null: only whether it is valid

  // Once set it is not cleared, so each separate verdict needs a fresh Validator.
  bool failed = false;

  void report(const std::string& location, std::string message) {
    failed = true;
    if (!errors) return;
    if (location.empty()) errors->push_back(std::move(message));
    else errors->push_back(fmt::format("{}: {}", location, message));
  }

  // A separate quiet validator holds the verdict, so a failed anyOf branch neither marks this one
  // as failed nor adds messages. Passing depth on keeps recursion through branches under the same
  // limit.
  bool valid_under(const Json& schema, const Json& v, std::size_t depth) {
    Validator quiet{root, nullptr};
    quiet.check(schema, v, "", depth);
    return !quiet.failed;
  }

  void check(const Json& s, const Json& v, const std::string& at, std::size_t depth) {
    // Ends recursion that the schema pass lets through, such as a $ref that leads back to itself.
    // Nothing is reported for what lies deeper.
    if (depth > kMaxDepth) return;
    if (s.is_boolean()) {
      if (!s.get<bool>()) report(at, fmt::format("False schema does not allow {}", show(v)));
      return;
    }
    if (!s.is_object()) return;
    for (auto it = s.begin(); it != s.end(); ++it) {
      const std::string& kw = it.key();
      const Json& k = *it;
      if (kw == "$ref") {
        // The location stays the same because a reference changes the schema, not the value.
        // Keywords beside $ref are still applied by the loop.
        if (const Json* target = resolve_ref(root, k.get_ref<const std::string&>())) check(*target, v, at, depth + 1);
      } else if (kw == "type") {
        if (k.is_string()) {
          if (!has_type(v, k.get_ref<const std::string&>())) {
            report(at, fmt::format("{} is not of type {}", show(v), show(k)));
          }
        } else {
          bool any = false;
          std::string names;
          for (const auto& t : k) {
            any = any || has_type(v, t.get_ref<const std::string&>());
            if (!names.empty()) names += ", ";
            names += show(t);
          }
          if (!any) report(at, fmt::format("{} is not of types {}", show(v), names));
        }
      } else if (kw == "enum") {
        bool found = false;
        for (const auto& option : k) found = found || same(option, v);
        if (!found) report(at, fmt::format("{} is not one of {}", show(v), show(k)));
      } else if (kw == "const") {
        if (!same(k, v)) report(at, fmt::format("{} was expected", show(k)));
      } else if (kw == "allOf") {
        for (const auto& sub : k) check(sub, v, at, depth + 1);
      } else if (kw == "anyOf") {
        bool any = false;
        for (const auto& sub : k) any = any || valid_under(sub, v, depth + 1);
        if (!any) report(at, fmt::format("{} is not valid under any of the schemas listed in the 'anyOf' keyword", show(v)));
      } else if (kw == "oneOf") {
        std::size_t n = 0;
        // Every branch is tried, without stopping at the first match as anyOf does, since a second
        // match is a failure too.
        for (const auto& sub : k) n += valid_under(sub, v, depth + 1) ? 1 : 0;
        if (n == 0) report(at, fmt::format("{} is not valid under any of the schemas listed in the 'oneOf' keyword", show(v)));
        if (n > 1) report(at, fmt::format("{} is valid under more than one of the schemas listed in the 'oneOf' keyword", show(v)));
      } else if (kw == "not") {
        if (valid_under(k, v, depth + 1)) report(at, fmt::format("{} should not be valid under {}", show(v), show(k)));
      } else if (v.is_number()) {
        // From here the value's type picks the helper, so a keyword for another type has no
        // effect: minLength says nothing about the number 5. Annotations such as title reach the
        // helpers too and match no case there.
        check_number(kw, k, v, at);
      } else if (v.is_string()) {
        check_string(kw, k, v, at);
      } else if (v.is_array()) {
        check_array(kw, k, v, at, depth);
      } else if (v.is_object()) {
        check_object(kw, k, s, v, at, depth);
      }
    }
  }

  void check_number(const std::string& kw, const Json& k, const Json& v, const std::string& at) {
    double x = v.get<double>();
    // An annotation's value may be a string, on which get<double> would throw; the 0 is then
    // unused.
    double limit = k.is_number() ? k.get<double>() : 0;
    if (kw == "minimum" && x < limit) {
      report(at, fmt::format("{} is less than the minimum of {}", show(v), show(k)));
    } else if (kw == "maximum" && x > limit) {
      report(at, fmt::format("{} is greater than the maximum of {}", show(v), show(k)));
    } else if (kw == "exclusiveMinimum" && x <= limit) {
      report(at, fmt::format("{} is less than or equal to the minimum of {}", show(v), show(k)));
    } else if (kw == "exclusiveMaximum" && x >= limit) {
      report(at, fmt::format("{} is greater than or equal to the maximum of {}", show(v), show(k)));
    } else if (kw == "multipleOf") {
      // 7 over 2 gives 3.5, which truncates to 3 and is reported, while 6 over 2 passes. A
      // quotient that overflows to infinity is reported as well.
      double q = x / limit;
      if (!std::isfinite(q) || std::trunc(q) != q) report(at, fmt::format("{} is not a multiple of {}", show(v), show(k)));
    }
  }

  void check_string(const std::string& kw, const Json& k, const Json& v, const std::string& at) {
    const auto& text = v.get_ref<const std::string&>();
    if (kw == "minLength" || kw == "maxLength") {
      auto n = count_of(k);
      auto len = core::utf8::scalar_count(text);
      if (kw == "minLength" && len < n) report(at, fmt::format("{} is shorter than {}", show(v), plural(n, "character")));
      if (kw == "maxLength" && len > n) report(at, fmt::format("{} is longer than {}", show(v), plural(n, "character")));
    } else if (kw == "pattern") {
      RE2 re(k.get_ref<const std::string&>(), RE2::Quiet);
      // A partial match is enough: the pattern b accepts abc unless ^ and $ tie it to the whole
      // text.
      if (re.ok() && !RE2::PartialMatch(text, re)) report(at, fmt::format("{} does not match {}", show(v), show(k)));
    }
  }

  void check_array(const std::string& kw, const Json& k, const Json& v, const std::string& at, std::size_t depth) {
    if (kw == "items") {
      for (std::size_t i = 0; i < v.size(); ++i) {
        // The array form pairs schemas with positions: with two schemas and three items, index 2
        // gets null and goes unchecked.
        const Json* sub = k.is_array() ? (i < k.size() ? &k[i] : nullptr) : &k;
        if (sub) check(*sub, v[i], fmt::format("{}/{}", at, i), depth + 1);
      }
    } else if (kw == "minItems" || kw == "maxItems") {
      auto n = count_of(k);
      if (kw == "minItems" && v.size() < n) report(at, fmt::format("{} has less than {}", show(v), plural(n, "item")));
      if (kw == "maxItems" && v.size() > n) report(at, fmt::format("{} has more than {}", show(v), plural(n, "item")));
    } else if (kw == "uniqueItems" && k.get<bool>()) {
      // Compares pairs with same, so 1 and 1.0 are duplicates, at a cost that grows with the
      // square of the length. Returning at the first pair gives one message per array.
      for (std::size_t i = 0; i < v.size(); ++i) {
        for (std::size_t j = i + 1; j < v.size(); ++j) {
          if (same(v[i], v[j])) {
            report(at, fmt::format("{} has non-unique elements", show(v)));
            return;
          }
        }
      }
    }
  }

  // True when properties or a matching patternProperties entry covers the key.
  // additionalProperties depends on these sibling keywords, which is why check_object receives the
  // whole schema s besides k.
  bool described(const Json& s, const std::string& key) {
    if (auto p = s.find("properties"); p != s.end() && p->contains(key)) return true;
    if (auto pp = s.find("patternProperties"); pp != s.end()) {
      for (auto it = pp->begin(); it != pp->end(); ++it) {
        RE2 re(it.key(), RE2::Quiet);
        if (re.ok() && RE2::PartialMatch(key, re)) return true;
      }
    }
    return false;
  }

  void check_object(const std::string& kw, const Json& k, const Json& s, const Json& v,
                    const std::string& at, std::size_t depth) {
    if (kw == "required") {
      for (const auto& name : k) {
        if (!v.contains(name.get_ref<const std::string&>())) report(at, fmt::format("{} is a required property", show(name)));
      }
    } else if (kw == "properties") {
      for (auto p = k.begin(); p != k.end(); ++p) {
        auto member = v.find(p.key());
        if (member != v.end()) check(*p, *member, fmt::format("{}/{}", at, pointer_escape(p.key())), depth + 1);
      }
    } else if (kw == "patternProperties") {
      for (auto p = k.begin(); p != k.end(); ++p) {
        RE2 re(p.key(), RE2::Quiet);
        // A member is checked under every pattern it matches, in addition to its entry in
        // properties.
        for (auto m = v.begin(); m != v.end(); ++m) {
          if (RE2::PartialMatch(m.key(), re)) check(*p, *m, fmt::format("{}/{}", at, pointer_escape(m.key())), depth + 1);
        }
      }
    } else if (kw == "additionalProperties") {
      // Collected first so that false yields a single message naming them all, such as ('a', 'b'
      // were unexpected).
      std::vector<std::string> extra;
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!described(s, m.key())) extra.push_back(m.key());
      }
      if (extra.empty()) return;
      if (k.is_boolean() && !k.get<bool>()) {
        std::string list;
        for (const auto& e : extra) list += fmt::format("{}'{}'", list.empty() ? "" : ", ", e);
        report(at, fmt::format("Additional properties are not allowed ({} {} unexpected)", list,
                               extra.size() == 1 ? "was" : "were"));
      } else {
        // The names in extra came from v, which the const v[e] needs, as it cannot insert a
        // missing key.
        for (const auto& e : extra) check(k, v[e], fmt::format("{}/{}", at, pointer_escape(e)), depth + 1);
      }
    }
  }
};

}  // namespace

std::expected<void, std::vector<std::string>> validate_arguments(const core::Json& schema,
                                                                 const core::Json& args) {
  // The root counts as checked from the start, so a reference to # does not walk it a second time.
  Checked checked{&schema};
  // A fault ends the call before any argument is looked at, since the validator could throw on
  // such a schema.
  if (auto fault = check_schema(schema, schema, 0, checked); !fault.empty()) {
    logging::error("tools", fmt::format("tool schema failed to compile: {}", fault));
    return {};
  }
  std::vector<std::string> errors;
  Validator{schema, &errors}.check(schema, args, "", 0);
  if (errors.empty()) return {};
  return std::unexpected(std::move(errors));
}

}  // namespace veltrani::tools::validate
