// What a Responses request continues from: the responses named by
// previous_response_id (and the ones those continued, back to the first)
// and the items its item_reference items name, read from the response store
// and put together with its own input into the one list of items the model
// is given. Pure: the route reads the store (gateway/stored_responses.hpp)
// and writes the answers.
//
// A stored response keeps only its own turn: its own input items (item
// references kept as references) and its output, with a link to the
// response it continued. So a conversation of n turns costs n turns, not
// n*n/2; reading one back walks its links. A chain has at most kMaxLinks
// responses: the response that would make one longer keeps every item its
// model was given instead, and no link, as does one that continues a chain
// whose store is about to drop a link (StoredResponse::Fading). Those whole
// records are also what older records read as.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The responses of one chain at most: reading a response walks this many
// records (in Redis, one round trip each), and the one after them starts
// again whole, which costs its whole conversation once every kMaxLinks turns.
inline constexpr size_t kMaxLinks = 16;

// Input items are numbered from here, output items from 0, so that both kinds
// of ids of one response differ.
inline constexpr unsigned kFirstInputItem = 0x8000;

// The stored responses req needs first, distinct: previous_response_id first
// (when given), then the responses holding the items its item references
// name. An item reference whose id names no response (not an id tavrin made)
// is an error at once: no store holds it.
struct HistoryNeeds {
  std::vector<std::string> ids;
  bool previous = false;  // ids[0] is previous_response_id
};
std::variant<HistoryNeeds, HistoryError> NeededResponses(const api::ResponsesRequest& req);

// req's own input items as its response keeps them: a text as one user
// message, each item with its type and, when it has none, an id of
// responseID's (api::ItemID, numbered from kFirstInputItem), so that later
// requests can refer to them; item references as {"type":"item_reference",
// "id"}.
boost::json::array OwnInput(const api::ResponsesRequest& req, std::string_view responseID);

// What a response keeps of its input (StoredResponse::Input): the JSON list
// of its own items, or, where the request's input was a text and nothing
// else (the first turn of most conversations), that text as a JSON string:
// its one message is made again when read (InputOf), which costs a record
// the text's bytes alone.
std::string KeptInput(const api::ResponsesRequest& req, const boost::json::array& input,
                      std::string_view responseID);

// The input items a record keeps, as OwnInput made them. Fails (kind
// kProtocol) on an Input that reads as neither form.
Result<boost::json::array> InputOf(const store::StoredResponse& r);

// The stored responses read so far, by id: only those the requester may
// read (MayRead), so that someone else's response is not found.
using Records = std::unordered_map<std::string, std::shared_ptr<const store::StoredResponse>>;

// The responses that references in items name and records does not hold,
// distinct.
std::vector<std::string> MissingOrigins(const boost::json::array& items, const Records& records);

// The records of one conversation, newest first: a response, the one it
// continued, and so on back to a record without a link.
struct Chain {
  std::vector<std::shared_ptr<const store::StoredResponse>> links;
  std::string next;      // the link records does not hold yet; empty when none is missing
  bool tooLong = false;  // more than kMaxLinks: not a chain this gateway made
};
Chain ChainOf(std::string_view id, const Records& records);

// The response object of r as GET answers it (its JSON, as the client was
// given it). Fails (kind kProtocol) on a record whose response does not read.
Result<std::string> ResponseJsonOf(const store::StoredResponse& r);

// A record's own items: its input list (as kept) and its response's output.
// Fails (kind kProtocol) on a record whose input or output does not read:
// what is built on it would miss a turn.
struct OwnItems {
  boost::json::array input;
  boost::json::array output;
};
Result<OwnItems> ItemsOf(const store::StoredResponse& r);

// A stored response that does not read, as its id: the gateway wrote it, so
// the request fails (500) rather than go on without its items.
struct UnreadableResponse {
  std::string id;
};
HistoryError Unreadable(std::string_view id);

// Puts items together: the items of links (oldest first: each link's input
// with its references resolved, then its output), then tail with its
// references resolved. A reference resolves to the item of that id in the
// own items of the response it names, which records must hold. Fails with
// the id of the first item that cannot be found (a string), or with the
// first record needed that does not read. Each record is read once, however
// often it is needed.
class HistoryItems {
 public:
  explicit HistoryItems(const Records& records) : records_(records) {}
  std::variant<boost::json::array, std::string, UnreadableResponse> Of(
      const std::vector<std::shared_ptr<const store::StoredResponse>>& links,
      const boost::json::array& tail);
  // Whether a response that a reference resolved into is soon dropped: what
  // keeps that reference would then lose its item.
  bool Fading() const { return fading_; }

 private:
  // A record's own items, and those with an id by it (made when an item
  // reference first needs them).
  struct Read {
    OwnItems items;
    std::unordered_map<std::string_view, const boost::json::value*> byID;
    bool indexed = false;
  };
  // r's items, read once; nullptr when r does not read.
  Read* read(const store::StoredResponse& r);
  // The item of itemID; nullptr when not found. Sets unreadable_ when the
  // record that holds it does not read.
  const boost::json::value* find(std::string_view itemID);

  const Records& records_;
  bool fading_ = false;
  std::string unreadable_;                      // the first record needed that did not read
  std::unordered_map<std::string, Read> read_;  // by response id
};

// What a request continues from and what its response keeps.
struct Continuation {
  boost::json::array items;  // what the model is given
  // What the response keeps: its input and a link to previous (none: the
  // input holds every item its model was given). With inputIsItems, input
  // is left empty and is items (not copied twice).
  std::string previous;
  boost::json::array input;
  bool inputIsItems = false;
};

// The Continuation of req from the records of what it needs (all of its
// chain and every response referenced: the route reads them first). Errors
// as the client is told them: the previous response not found (400, or
// someone else's, or a response its chain needs gone), an item not found
// (404), a stored response needed that does not read (500).
std::variant<Continuation, HistoryError> Continue(const api::ResponsesRequest& req,
                                                  boost::json::array own, const Chain& chain,
                                                  const Records& records);

// The error of a previous_response_id that cannot be continued.
HistoryError PreviousNotFound(std::string_view id);

// Whether owner may read r: records made without an access key are
// anyone's; others only their owner's.
bool MayRead(const store::StoredResponse& r, std::string_view owner);

// The answer of GET /v1/responses/{id}/input_items for a response's whole
// input (a JSON list): OpenAI's list page {"object":"list","data",
// "first_id","last_id","has_more"}, order "desc" (the default) or "asc",
// at most limit items (1 to 100, default 20), after the item of id after.
// query is the request's query string.
std::variant<std::string, HistoryError> InputItemsPage(const boost::json::array& input,
                                                       std::string_view query);
// The same for a JSON text of the list.
std::variant<std::string, HistoryError> InputItemsPage(std::string_view input,
                                                       std::string_view query);

}  // namespace tavrin::gateway
