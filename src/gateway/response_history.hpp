// What a Responses request continues from: the items of the response named
// by previous_response_id and the items its item_reference items name,
// read from the response store and put together with its own input into the
// one list of items the model is given (and that the new response keeps).
// Pure: the route reads the store and writes the answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/json.hpp"
#include "api/responses.hpp"
#include "store/response_store.hpp"

namespace tavrin::gateway {

// Why a request cannot continue, as its answer says it (OpenAI's error shape).
struct HistoryError {
  int status = 400;
  std::string message;
  std::string param;  // the request parameter at fault
  std::string code;   // empty: null
};

// The stored responses req needs, distinct: previous_response_id first (when
// given), then the responses holding the items its item references name.
// An item reference whose id names no response (not an id tavrin made) is
// an error at once: no store holds it.
struct HistoryNeeds {
  std::vector<std::string> ids;
  bool previous = false;  // ids[0] is previous_response_id
};
std::variant<HistoryNeeds, HistoryError> NeededResponses(const api::ResponsesRequest& req);

// The items the model is given, in order: the previous response's input and
// output items (when req continues one), then req's input with each item
// reference replaced by the item it names. Items without an id get one of
// responseID's (api::ItemID, numbered from kFirstInputItem), so that later
// requests can refer to them. found holds the records of needs.ids, in
// order (nullptr: not found); a record owned by someone other than owner
// counts as not found.
std::variant<boost::json::array, HistoryError> ResolveInput(
    const api::ResponsesRequest& req, std::string_view responseID, const HistoryNeeds& needs,
    const std::vector<std::shared_ptr<const store::StoredResponse>>& found, std::string_view owner);

// Input items are numbered from here, output items from 0, so that both kinds
// of ids of one response differ.
inline constexpr unsigned kFirstInputItem = 0x8000;

// Whether owner may read r: records made without an access key are
// anyone's; others only their owner's.
bool MayRead(const store::StoredResponse& r, std::string_view owner);

// The answer of GET /v1/responses/{id}/input_items for a record's input
// list (a JSON list): OpenAI's list page {"object":"list","data",
// "first_id","last_id","has_more"}, order "desc" (the default) or "asc",
// at most limit items (1 to 100, default 20), after the item of id after.
// query is the request's query string.
std::variant<std::string, HistoryError> InputItemsPage(std::string_view input,
                                                       std::string_view query);

}  // namespace tavrin::gateway
