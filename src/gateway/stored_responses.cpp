#include "gateway/stored_responses.hpp"

#include <boost/json.hpp>
#include <unordered_set>

#include "base/log.hpp"
#include "gateway/chat_route.hpp"
#include "gateway/endpoints.hpp"
#include "gateway/request_log.hpp"
#include "gateway/responses_answer.hpp"
#include "store/owner.hpp"

namespace tavrin::gateway {
namespace {

HistoryError unavailable(const Error& e) {
  return {503, "The response store is unavailable: " + e.Message(), "", "store_unavailable"};
}

HistoryError notFound(std::string_view id) {
  return {404, "Response with id '" + std::string(id) + "' not found.", "response_id", ""};
}

HistoryError storeOff(std::string_view param) {
  return {400,
          std::string(param) +
              " needs a stored response, and this gateway stores no responses "
              "(-responses-store off): send the whole conversation in input",
          std::string(param), ""};
}

}  // namespace

void WriteHistoryError(http_server::ResponseWriter& w, const HistoryError& e) {
  WriteOpenAIError(w, e.status, e.message, OpenAIErrorType(e.status), e.code, e.param);
}

namespace {

void writeJson(http_server::ResponseWriter& w, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
  if (body.empty() || body.back() != '\n') w.Write("\n");
}

}  // namespace

std::string OwnerOfRequest(const Config& cfg, const http_server::Request& r,
                           std::string_view keyHeader) {
  std::string key = cfg.PresentedAccessKey(r, keyHeader);
  return key.empty() ? std::string() : store::OwnerOf(key);
}

namespace {

// Reads the records a request's history needs into one Records, keeping
// only those the owner may read; a store that fails is counted as a read
// failure.
class HistoryReader {
 public:
  HistoryReader(ResponseStoreRef s, std::string_view owner) : s_(s), owner_(owner) {}

  const Records& records() const { return records_; }

  // Reads ids (those not read yet) in one exchange where the store allows.
  std::optional<HistoryError> Read(const std::vector<std::string>& ids) {
    std::vector<std::string> wanted;
    for (const auto& id : ids) {
      if (!records_.contains(id) && !absent_.contains(id)) wanted.push_back(id);
    }
    if (wanted.empty()) return std::nullopt;
    auto got = s_.store->GetMany(wanted);
    if (!got) {
      if (s_.metrics != nullptr) s_.metrics->Failed(store::StoreOp::kRead, got.error());
      return unavailable(got.error());
    }
    for (size_t i = 0; i < wanted.size() && i < got->size(); ++i) {
      auto& r = (*got)[i];
      if (r != nullptr && MayRead(*r, owner_)) {
        records_.emplace(wanted[i], std::move(r));
      } else {
        absent_.insert(wanted[i]);
      }
    }
    return std::nullopt;
  }

  // The chain from id, reading the links not read yet in one exchange where
  // the store allows, then the responses its links' references name.
  std::variant<Chain, HistoryError> Walk(std::string_view id) {
    Chain c = ChainOf(id, records_);
    if (!c.next.empty() && !absent_.contains(c.next)) {
      auto got = s_.store->GetChain(c.next, kMaxLinks - c.links.size());
      if (!got) {
        if (s_.metrics != nullptr) s_.metrics->Failed(store::StoreOp::kRead, got.error());
        return unavailable(got.error());
      }
      for (auto& r : *got) {
        if (!MayRead(*r, owner_)) break;  // the rest is someone else's chain
        records_.try_emplace(r->ID, std::move(r));
      }
      c = ChainOf(id, records_);
      if (!c.next.empty()) absent_.insert(c.next);
    }
    std::vector<std::string> origins;
    for (const auto& link : c.links) {
      // Read only where a reference may be: most links hold none.
      if (link->Input.find("item_reference") == std::string::npos) continue;
      // One that does not read fails when its items are put together.
      auto input = InputOf(*link);
      if (!input) continue;
      for (auto& o : MissingOrigins(*input, records_)) origins.push_back(std::move(o));
    }
    if (auto e = Read(origins)) return *e;
    return c;
  }

 private:
  ResponseStoreRef s_;
  std::string_view owner_;
  Records records_;
  std::unordered_set<std::string> absent_;  // read and not there (or not the owner's)
};

}  // namespace

std::variant<Continuation, HistoryError> ContinuedInput(ResponseStoreRef s,
                                                        const api::ResponsesRequest& req,
                                                        std::string_view responseID,
                                                        std::string_view owner) {
  auto needs = NeededResponses(req);
  if (auto* e = std::get_if<HistoryError>(&needs)) return *e;
  const HistoryNeeds& n = std::get<HistoryNeeds>(needs);
  boost::json::array own = OwnInput(req, responseID);
  if (n.ids.empty()) {
    Continuation c;
    c.items = std::move(own);
    c.inputIsItems = true;
    return c;
  }
  if (s.store == nullptr) return storeOff(n.previous ? "previous_response_id" : "input");
  // The previous response and every response referenced, in one exchange;
  // then the previous response's own links, one by one.
  HistoryReader reader(s, owner);
  if (auto e = reader.Read(n.ids)) return *e;
  Chain chain;
  if (n.previous) {
    auto walked = reader.Walk(req.PreviousResponseID);
    if (auto* e = std::get_if<HistoryError>(&walked)) return *e;
    chain = std::move(std::get<Chain>(walked));
  }
  return Continue(req, std::move(own), chain, reader.records());
}

std::variant<boost::json::array, HistoryError> StoredInput(ResponseStoreRef s,
                                                           const store::StoredResponse& r,
                                                           std::string_view owner) {
  auto input = InputOf(r);
  if (!input) return Unreadable(r.ID);
  boost::json::array own = std::move(input).value();
  HistoryReader reader(s, owner);
  Chain chain;
  if (!r.Previous.empty()) {
    auto walked = reader.Walk(r.Previous);
    if (auto* e = std::get_if<HistoryError>(&walked)) return *e;
    chain = std::move(std::get<Chain>(walked));
    if (chain.links.empty() || !chain.next.empty() || chain.tooLong) return notFound(r.ID);
  }
  if (auto e = reader.Read(MissingOrigins(own, reader.records()))) return *e;
  auto items = HistoryItems(reader.records()).Of(chain.links, own);
  if (auto* bad = std::get_if<UnreadableResponse>(&items)) return Unreadable(bad->id);
  if (std::holds_alternative<std::string>(items)) return notFound(r.ID);
  return std::move(std::get<boost::json::array>(items));
}

bool SaveResponse(ResponseStoreRef s, store::StoredResponse r, std::string_view requestID) {
  if (s.store == nullptr) return false;
  Status st = s.store->Put(std::move(r));
  if (st) return true;
  base::Log("Response not stored: " + st.error().Message() +
            " request_id=" + std::string(requestID));
  if (s.metrics != nullptr) s.metrics->Failed(store::StoreOp::kSave, st.error());
  return false;
}

std::optional<StoredResponsePath> StoredResponsePathOf(std::string_view path) {
  for (std::string_view prefix :
       {std::string_view("/v1/responses/"), std::string_view("/responses/")}) {
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    StoredResponsePath p;
    constexpr std::string_view kItems = "/input_items";
    if (rest.ends_with(kItems)) {
      rest.remove_suffix(kItems.size());
      p.inputItems = true;
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    p.id = std::string(rest);
    return p;
  }
  return std::nullopt;
}

void HandleStoredResponse(const Config& cfg, ResponseStoreRef s, const StoredResponsePath& p,
                          http_server::ResponseWriter& w, const http_server::Request& r) {
  EnableCORS(w, r, cfg.corsOrigins);
  if (r.method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  if (!AdmitAccessKey(cfg, w, r)) return;
  bool deleting = r.method == "DELETE" && !p.inputItems;
  if (r.method != "GET" && !deleting) {
    WriteOpenAIError(w, 405, "Method not allowed", "invalid_request_error");
    return;
  }
  if (s.store == nullptr) return WriteHistoryError(w, notFound(p.id));
  auto got = s.store->Get(p.id);
  if (!got) {
    if (s.metrics != nullptr) s.metrics->Failed(store::StoreOp::kRead, got.error());
    return WriteHistoryError(w, unavailable(got.error()));
  }
  const auto& record = *got;
  // Someone else's response is not found, as if it did not exist.
  if (record == nullptr || !MayRead(*record, OwnerOfRequest(cfg, r))) {
    return WriteHistoryError(w, notFound(p.id));
  }
  if (deleting) {
    auto gone = s.store->Delete(p.id);
    if (!gone) {
      if (s.metrics != nullptr) s.metrics->Failed(store::StoreOp::kDelete, gone.error());
      return WriteHistoryError(w, unavailable(gone.error()));
    }
    if (!*gone) return WriteHistoryError(w, notFound(p.id));  // deleted meanwhile
    std::string body;
    api::JsonWriter j(body);
    j.BeginObject();
    j.Key("id");
    j.String(p.id);
    j.Key("object");
    j.String("response");
    j.Key("deleted");
    j.Bool(true);
    j.EndObject();
    return writeJson(w, body);
  }
  if (!p.inputItems) {
    auto json = ResponseJsonOf(*record);
    // A record the store gave back that does not read is a fault, as on
    // every other path that reads one: not an answer that it is gone.
    if (!json) return WriteHistoryError(w, Unreadable(p.id));
    return writeJson(w, *json);
  }
  auto input = StoredInput(s, *record, OwnerOfRequest(cfg, r));
  if (auto* e = std::get_if<HistoryError>(&input)) return WriteHistoryError(w, *e);
  auto page = InputItemsPage(std::get<boost::json::array>(input), r.query);
  if (auto* e = std::get_if<HistoryError>(&page)) return WriteHistoryError(w, *e);
  writeJson(w, std::get<std::string>(page));
}

}  // namespace tavrin::gateway
