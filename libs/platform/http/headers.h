// HTTP header fields as a small ordered list whose names compare without
// regard to ASCII case. Order and repeats are kept as they arrived, so a
// header sent twice (set-cookie, www-authenticate) is never merged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::http {

struct Header {
  std::string name;
  std::string value;
};

// ASCII-only case-insensitive equality, as header names are compared.
bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> fields) : fields_(fields) {}

  // The first value of `name`, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Appends a field, keeping any earlier ones of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of `name` with one field.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

}  // namespace veltrani::http
