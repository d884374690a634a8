// Stored Responses: what a Responses answer leaves behind so that a later
// request can continue from it (previous_response_id), refer to its items
// (item_reference), or read it back (GET /v1/responses/{id} and its
// input_items). The store keeps opaque JSON texts; the Responses route
// decides what goes in them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrin::store {

// One stored response.
struct StoredResponse {
  std::string ID;  // "resp_..." (api/response_ids.hpp)
  // Who may read it: OwnerOf(access key) of the request that made it; empty
  // when access keys are off (anyone may).
  std::string Owner;
  std::string Model;
  int64_t CreatedAt = 0;  // Unix seconds
  // The id of the response this one continued, whose items come before
  // Input's; empty when Input holds everything the model was given.
  std::string Previous;
  // A JSON list of input items, in order, each with its "id": this
  // response's own (item references kept as references) after Previous's,
  // or, without Previous, every item the model was given.
  std::string Input;
  // The response object: its JSON text as GET answers it, whose "output"
  // list holds the output items; with Compact, its compact form
  // (api/compact_response.hpp), from which that JSON is written again.
  std::string Response;
  // Kept as the record's layout (store/record_codec.hpp): records written
  // before the compact form hold the JSON.
  bool Compact = false;

  // Not kept: set by a store that read the record when the record is near
  // its end there (its age, or the store's bound, will soon drop it), so
  // that what is built on it does not depend on it for long.
  bool Fading = false;

  // The bytes the record's texts hold.
  size_t TextBytes() const {
    return ID.size() + Owner.size() + Model.size() + Previous.size() + Input.size() +
           Response.size();
  }
};

// The contract every store keeps:
// - Safe from every thread; a call from a connection fiber parks only its
//   fiber while it waits (runtime/fiber.hpp).
// - Every call is bounded in time; a store that cannot answer in time gives
//   an error of kind kTimeout, one that cannot be reached kConnect (or
//   kClosed when the connection broke), one that answered something
//   unreadable kProtocol, one that refused the work kRemote; a record larger
//   than the store takes kTooLarge.
// - A record lives until it is deleted, or its age or the store's bound
//   removes it; after that it is not found, as if never stored.
class ResponseStore {
 public:
  virtual ~ResponseStore() = default;

  // Keeps r under r.ID, replacing a record of the same id.
  virtual Status Put(StoredResponse r) = 0;
  // The record stored under id; nullptr when there is none.
  virtual Result<std::shared_ptr<const StoredResponse>> Get(std::string_view id) = 0;
  // The records of ids, in their order (nullptr for each one not found), in
  // one exchange where the store allows.
  virtual Result<std::vector<std::shared_ptr<const StoredResponse>>> GetMany(
      std::span<const std::string> ids);
  // The record of id and the ones it continued (each one's Previous), newest
  // first, at most max of them: fewer when a record has no Previous or the
  // next is not found (none when id is not). In one exchange where the
  // store allows; one read per record here.
  virtual Result<std::vector<std::shared_ptr<const StoredResponse>>> GetChain(std::string_view id,
                                                                              size_t max);
  // Removes the record of id: true when there was one.
  virtual Result<bool> Delete(std::string_view id) = 0;
};

}  // namespace tavrin::store
