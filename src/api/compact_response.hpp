// A response object in few bytes, as the response store keeps it. Most of a
// response's JSON is the same in every answer (the settings it echoes at
// their defaults, its items' ids, types and statuses): the compact form
// keeps only what differs from the usual, and the JSON is written again
// from it, byte for byte as WriteJson wrote it. The id, model and creation
// time are not in it: the stored record keeps them beside.
//
// The form is a list of fields, each a one-letter tag, the decimal length of
// its bytes, ':' and the bytes; an output item and a tool are fields whose
// bytes are fields again. A field at its usual value is left out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/responses.hpp"
#include "base/error.hpp"

namespace tavrin::api {

// What the compact form leaves to the record that holds it: the response's
// id, model and creation time, and the response the record links to, which
// is the previous_response_id it echoes unless the form says otherwise.
struct ResponseHead {
  std::string_view id;
  std::string_view model;
  int64_t createdAt = 0;
  std::string_view previous;
};

// The compact form of r (and of the settings of r.Request it echoes), kept
// beside previous (ResponseHead). Fails where WriteJson would (a setting
// that is not a finite number).
Result<std::string> CompactResponse(const ResponseObject& r, std::string_view previous = {});

// The JSON WriteJson writes for the response whose compact form is compact
// and whose id, model and creation time are head's. Fails (kind kProtocol)
// on bytes CompactResponse did not write.
Result<std::string> ExpandResponse(std::string_view compact, const ResponseHead& head);

// Only its "output" list, as WriteJson writes it.
Result<std::string> ExpandOutput(std::string_view compact, std::string_view id);

}  // namespace tavrin::api
