// HTTP header fields and the token rules of RFC 9110, shared by the server
// and the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::base {

// Header fields in order, names compared without regard to ASCII letter case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Gives back the room the fields grew into beyond what they hold: for
  // headers complete for now that live as long as a stream does.
  void ShrinkToFit() { fields_.shrink_to_fit(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// True when s is an HTTP token (RFC 9110 section 5.6.2), as a header name
// must be.
bool IsToken(std::string_view s);

}  // namespace tavrin::base
