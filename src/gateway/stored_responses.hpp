// The response store on the HTTP side: reading what a Responses request
// continues from, keeping a finished response, and the routes that read
// and delete stored responses (GET and DELETE /v1/responses/{id}, GET
// /v1/responses/{id}/input_items), answered as OpenAI's API answers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/responses.hpp"
#include "gateway/response_history.hpp"
#include "gateway/settings.hpp"
#include "http_server/handler.hpp"
#include "store/response_store.hpp"
#include "store/store_metrics.hpp"

namespace tavrin::gateway {

// The store a gateway was started with, and its metrics; store null: off
// (-responses-store off), metrics null: nothing counted.
struct ResponseStoreRef {
  store::ResponseStore* store = nullptr;
  store::StoreMetrics* metrics = nullptr;
};

// The owner of what r stores and may read: store::OwnerOf its access key
// (in Authorization or keyHeader); empty with access keys off.
std::string OwnerOfRequest(const Config& cfg, const http_server::Request& r,
                           std::string_view keyHeader = "api-key");

// The input items req gives the model, with what it continues from read
// from the store, and what its response keeps (gateway/response_history.hpp).
// Errors as the client is told them: 400/404 naming what is not found, 400
// when the store is off, 503 when the store cannot be read (counted as a
// read failure).
std::variant<Continuation, HistoryError> ContinuedInput(ResponseStoreRef s,
                                                        const api::ResponsesRequest& req,
                                                        std::string_view responseID,
                                                        std::string_view owner);

// Every input item r's model was given, as GET .../input_items lists them:
// the items of the responses it continued, then its own, references
// resolved. A response whose history is gone from the store (a link, or a
// response an item reference names) counts as gone: 404 naming r.
std::variant<boost::json::array, HistoryError> StoredInput(ResponseStoreRef s,
                                                           const store::StoredResponse& r,
                                                           std::string_view owner);

// Keeps a finished response: true when kept. A store that fails does not
// fail the answer: the failure is logged ("Response not stored: ...
// request_id=<id>") and counted.
bool SaveResponse(ResponseStoreRef s, store::StoredResponse r, std::string_view requestID);

// "/v1/responses/{id}" or "/responses/{id}", with "/input_items" after the
// id for the input items; none for any other path.
struct StoredResponsePath {
  std::string id;
  bool inputItems = false;
};
std::optional<StoredResponsePath> StoredResponsePathOf(std::string_view path);

// Serves one request of a stored response's path: GET gives the response
// object (or a page of its input items), DELETE removes it
// ({"id","object":"response","deleted":true}), OPTIONS 204, other methods
// 405. A response that is not there, expired, deleted or someone else's
// gets 404 naming the id; a store that cannot be read 503.
void HandleStoredResponse(const Config& cfg, ResponseStoreRef s, const StoredResponsePath& p,
                          http_server::ResponseWriter& w, const http_server::Request& r);

// A request's failure to continue, in OpenAI's error shape (type
// "server_error" for 5xx, else "invalid_request_error").
void WriteHistoryError(http_server::ResponseWriter& w, const HistoryError& e);

}  // namespace tavrin::gateway
