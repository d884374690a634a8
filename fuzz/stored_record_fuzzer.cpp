// Any bytes as a stored response (a shared Redis holds what any client of it
// wrote): reading fails, or gives a record that is written back to the same
// bytes' meaning, and a compact response expands to one JSON object whose
// output is the output list expanded alone.
#include <string>

#include "api/compact_response.hpp"
#include "api/json.hpp"
#include "fuzz_check.hpp"
#include "store/record_codec.hpp"

using tavrin::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = tavrin::store::DecodeRecord(tavrin::fuzz::AsText(data, size));
  if (!record) return 0;
  auto again = tavrin::store::DecodeRecord(tavrin::store::EncodeRecord(*record));
  Require(again && again->ID == record->ID && again->Previous == record->Previous &&
              again->Response == record->Response && again->Compact == record->Compact,
          "a record read does not read back the same once written");
  if (!record->Compact) return 0;
  auto json = tavrin::api::ExpandResponse(record->Response,
                                          {record->ID, record->Model, 0, record->Previous});
  auto output = tavrin::api::ExpandOutput(record->Response, record->ID);
  Require(json.ok() == output.ok(), "a response expands whole but not its output, or back");
  if (!json) return 0;
  auto whole = tavrin::api::ReadWhole(*json);
  auto items = tavrin::api::ReadWhole(*output);
  Require(whole && whole->is_object() && items, "an expanded response is not JSON");
  Require(whole->get_object().at("output") == *items, "the output expanded alone differs");
  return 0;
}
