#include "gateway/response_history.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <unordered_map>

#include "api/compact_response.hpp"
#include "api/response_ids.hpp"
#include "base/text.hpp"

namespace tavrin::gateway {
namespace {

namespace bj = boost::json;

// OpenAI's list pages hold 1 to 100 items, 20 unless asked.
constexpr int64_t kDefaultPage = 20;
constexpr int64_t kMaxPage = 100;

std::string_view view(const bj::string& s) { return {s.data(), s.size()}; }

std::string_view textMember(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? view(v->get_string()) : std::string_view();
}

HistoryError itemNotFound(std::string_view id) {
  return {404,
          "Item with id '" + std::string(id) +
              "' not found. Items are kept only for responses made with store true (the "
              "default), for as long as the gateway's store keeps them.",
          "input", ""};
}

// The id prefix of an item of this type, as OpenAI's items have them.
std::string_view prefixOf(std::string_view type) {
  if (type == "function_call") return "fc_";
  if (type == "function_call_output") return "fco_";
  if (type == "reasoning") return "rs_";
  return "msg_";
}

bool isReference(const bj::value& item) {
  return item.is_object() && textMember(item.get_object(), "type") == "item_reference";
}

std::string_view itemID(const bj::value& item) {
  return item.is_object() ? textMember(item.get_object(), "id") : std::string_view();
}

// What a list page's query asks for.
struct PageQuery {
  int64_t limit = kDefaultPage;
  bool ascending = false;
  std::string after;  // the id of the item the page begins after
};

std::variant<PageQuery, HistoryError> readPageQuery(std::string_view query) {
  PageQuery q;
  // The parameters' values are numbers, words and ids: no %-escapes to read.
  for (std::string_view rest = query, pair; base::NextPart(rest, '&', pair);) {
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (name == "limit") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q.limit);
      if (ec != std::errc() || end != value.data() + value.size() || q.limit < 1 ||
          q.limit > kMaxPage) {
        return HistoryError{400,
                            "Invalid 'limit': integer between 1 and 100 expected, got '" +
                                std::string(value) + "'.",
                            "limit", "integer_out_of_range"};
      }
    } else if (name == "order") {
      if (value != "asc" && value != "desc") {
        return HistoryError{
            400, "Invalid 'order': expected 'asc' or 'desc', got '" + std::string(value) + "'.",
            "order", ""};
      }
      q.ascending = value == "asc";
    } else if (name == "after") {
      q.after = std::string(value);
    }
  }
  return q;
}

// OpenAI's list page of the items [from, to) of ordered.
std::string listPage(const std::vector<const bj::value*>& ordered, size_t from, size_t to) {
  std::string body;
  api::JsonWriter w(body);
  w.BeginObject();
  w.Key("object");
  w.String("list");
  w.Key("data");
  w.BeginArray();
  for (size_t i = from; i < to; ++i) w.Value(*ordered[i]);
  w.EndArray();
  w.Key("first_id");
  if (from < to) {
    w.String(itemID(*ordered[from]));
  } else {
    w.Null();
  }
  w.Key("last_id");
  if (from < to) {
    w.String(itemID(*ordered[to - 1]));
  } else {
    w.Null();
  }
  w.Key("has_more");
  w.Bool(to < ordered.size());
  w.EndObject();
  body.push_back('\n');
  return body;
}

}  // namespace

bool MayRead(const store::StoredResponse& r, std::string_view owner) {
  return r.Owner.empty() || r.Owner == owner;
}

HistoryError PreviousNotFound(std::string_view id) {
  return {400, "Previous response with id '" + std::string(id) + "' not found.",
          "previous_response_id", "previous_response_not_found"};
}

std::variant<HistoryNeeds, HistoryError> NeededResponses(const api::ResponsesRequest& req) {
  HistoryNeeds needs;
  auto add = [&](std::string id) {
    for (const auto& have : needs.ids) {
      if (have == id) return;
    }
    needs.ids.push_back(std::move(id));
  };
  if (!req.PreviousResponseID.empty()) {
    needs.previous = true;
    add(req.PreviousResponseID);
  }
  if (!req.Input.is_array()) return needs;
  for (const auto& item : req.Input.get_array()) {
    if (!isReference(item)) continue;
    std::string_view id = textMember(item.get_object(), "id");
    auto response = api::ResponseOfItem(id);
    if (!response) return itemNotFound(id);
    add(std::move(*response));
  }
  return needs;
}

namespace {

// A request's text as its input: one user message.
bj::object textMessage(std::string_view text) {
  bj::object message;
  message["type"] = "message";
  message["role"] = "user";
  bj::array content;
  content.push_back(bj::object{{"type", "input_text"}, {"text", text}});
  message["content"] = std::move(content);
  return message;
}

std::string firstInputID(std::string_view responseID) {
  return api::ItemID("msg_", responseID, kFirstInputItem);
}

}  // namespace

bj::array OwnInput(const api::ResponsesRequest& req, std::string_view responseID) {
  bj::array items;
  unsigned next = kFirstInputItem;
  // Kept as OpenAI lists input items: each with its type and id.
  auto withID = [&](bj::value item) {
    if (item.is_object()) {
      bj::object& o = item.get_object();
      if (textMember(o, "type").empty() && o.contains("role")) o["type"] = "message";
      const bj::value* id = o.if_contains("id");
      if ((id == nullptr || !id->is_string() || id->get_string().empty()) && next <= 0xffff) {
        o["id"] = api::ItemID(prefixOf(textMember(o, "type")), responseID, next++);
      }
    }
    return item;
  };
  if (req.Input.is_string()) {
    items.push_back(withID(textMessage(view(req.Input.get_string()))));
    return items;
  }
  if (!req.Input.is_array()) return items;
  for (const auto& item : req.Input.get_array()) {
    if (isReference(item)) {
      // Only what names the item: the reference is resolved each time it is read.
      items.push_back(
          bj::object{{"type", "item_reference"}, {"id", textMember(item.get_object(), "id")}});
    } else {
      items.push_back(withID(item));
    }
  }
  return items;
}

std::vector<std::string> MissingOrigins(const bj::array& items, const Records& records) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!isReference(item)) continue;
    auto response = api::ResponseOfItem(textMember(item.get_object(), "id"));
    if (!response || records.contains(*response)) continue;
    if (std::find(out.begin(), out.end(), *response) == out.end()) out.push_back(*response);
  }
  return out;
}

Chain ChainOf(std::string_view id, const Records& records) {
  Chain c;
  std::string next(id);
  while (!next.empty()) {
    if (c.links.size() == kMaxLinks) {
      c.tooLong = true;
      return c;
    }
    auto it = records.find(next);
    if (it == records.end()) {
      c.next = std::move(next);
      return c;
    }
    c.links.push_back(it->second);
    next = it->second->Previous;
  }
  return c;
}

std::string KeptInput(const api::ResponsesRequest& req, const bj::array& input,
                      std::string_view responseID) {
  // Only the one message OwnInput made of the text: not a history kept whole.
  if (req.Input.is_string() && input.size() == 1 && input[0].is_object() &&
      api::IsItemID(textMember(input[0].get_object(), "id"), "msg_", responseID, kFirstInputItem)) {
    std::string text;
    api::AppendQuoted(text, view(req.Input.get_string()), api::HtmlText::kRaw);
    return text;
  }
  // As Boost.JSON writes it (members unsorted): it is read back, never sent
  // as it is.
  return bj::serialize(input);
}

Result<bj::array> InputOf(const store::StoredResponse& r) {
  Error bad("stored input unreadable", ErrorKind::kProtocol);
  auto input = api::ReadWhole(r.Input);
  if (!input) return bad;
  if (input->is_array()) return std::move(input->get_array());
  if (!input->is_string()) return bad;
  bj::object message = textMessage(view(input->get_string()));
  message["id"] = firstInputID(r.ID);
  bj::array items;
  items.push_back(std::move(message));
  return items;
}

Result<std::string> ResponseJsonOf(const store::StoredResponse& r) {
  if (!r.Compact) return r.Response;
  return api::ExpandResponse(r.Response, {r.ID, r.Model, r.CreatedAt, r.Previous});
}

Result<OwnItems> ItemsOf(const store::StoredResponse& r) {
  Error bad("stored output unreadable", ErrorKind::kProtocol);
  OwnItems out;
  auto input = InputOf(r);
  if (!input) return std::move(input).error();
  out.input = std::move(input).value();
  if (r.Compact) {
    auto output = api::ExpandOutput(r.Response, r.ID);
    if (!output) return std::move(output).error();
    auto items = api::ReadWhole(*output);
    if (!items || !items->is_array()) return bad;
    out.output = std::move(items->get_array());
    return out;
  }
  auto response = api::ReadWhole(r.Response);
  if (!response || !response->is_object()) return bad;
  auto* output = response->get_object().if_contains("output");
  if (output == nullptr || !output->is_array()) return bad;
  out.output = std::move(output->get_array());
  return out;
}

HistoryError Unreadable(std::string_view id) {
  return {500, "Stored response with id '" + std::string(id) + "' could not be read.", "", ""};
}

HistoryItems::Read* HistoryItems::read(const store::StoredResponse& r) {
  auto [entry, fresh] = read_.try_emplace(r.ID);
  if (fresh) {
    auto items = ItemsOf(r);
    if (!items) {
      read_.erase(entry);
      if (unreadable_.empty()) unreadable_ = r.ID;
      return nullptr;
    }
    entry->second.items = std::move(items).value();
  }
  return &entry->second;
}

const bj::value* HistoryItems::find(std::string_view itemID) {
  auto response = api::ResponseOfItem(itemID);
  if (!response) return nullptr;
  auto record = records_.find(*response);
  if (record == records_.end()) return nullptr;
  Read* r = read(*record->second);
  if (r == nullptr) return nullptr;
  if (!r->indexed) {
    fading_ = fading_ || record->second->Fading;
    for (const bj::array* list : {&r->items.input, &r->items.output}) {
      for (const auto& item : *list) {
        // A reference among them names another response's item, not one of these.
        if (!item.is_object() || isReference(item)) continue;
        std::string_view key = textMember(item.get_object(), "id");
        if (!key.empty()) r->byID.try_emplace(key, &item);
      }
    }
    r->indexed = true;
  }
  auto hit = r->byID.find(itemID);
  return hit == r->byID.end() ? nullptr : hit->second;
}

std::variant<bj::array, std::string, UnreadableResponse> HistoryItems::Of(
    const std::vector<std::shared_ptr<const store::StoredResponse>>& links, const bj::array& tail) {
  bj::array out;
  auto resolve = [&](const bj::array& items) -> std::optional<std::string> {
    for (const auto& item : items) {
      if (!isReference(item)) {
        out.push_back(item);
        continue;
      }
      std::string_view id = textMember(item.get_object(), "id");
      const bj::value* found = find(id);
      if (found == nullptr) return std::string(id);
      out.push_back(*found);
    }
    return std::nullopt;
  };
  auto failed =
      [&](std::string missing) -> std::variant<bj::array, std::string, UnreadableResponse> {
    if (!unreadable_.empty()) return UnreadableResponse{unreadable_};
    return missing;
  };
  for (auto link = links.rbegin(); link != links.rend(); ++link) {
    Read* own = read(**link);
    if (own == nullptr) return UnreadableResponse{(*link)->ID};
    if (auto missing = resolve(own->items.input)) return failed(std::move(*missing));
    for (const auto& item : own->items.output) out.push_back(item);
  }
  if (auto missing = resolve(tail)) return failed(std::move(*missing));
  return out;
}

std::variant<Continuation, HistoryError> Continue(const api::ResponsesRequest& req, bj::array own,
                                                  const Chain& chain, const Records& records) {
  HistoryItems history(records);
  Continuation c;
  bool whole = false;
  if (!req.PreviousResponseID.empty()) {
    // A chain with a link gone is gone: what it continued cannot be told.
    if (chain.links.empty() || !chain.next.empty() || chain.tooLong) {
      return PreviousNotFound(req.PreviousResponseID);
    }
    auto before = history.Of(chain.links, {});
    if (auto* bad = std::get_if<UnreadableResponse>(&before)) return Unreadable(bad->id);
    if (std::holds_alternative<std::string>(before))
      return PreviousNotFound(req.PreviousResponseID);
    c.items = std::move(std::get<bj::array>(before));
    whole = chain.links.size() >= kMaxLinks;
    for (const auto& link : chain.links) whole = whole || link->Fading;
  }
  auto mine = history.Of({}, own);
  if (auto* bad = std::get_if<UnreadableResponse>(&mine)) return Unreadable(bad->id);
  if (auto* missing = std::get_if<std::string>(&mine)) return itemNotFound(*missing);
  // A reference kept to a response soon dropped would break this one then.
  whole = whole || history.Fading();
  for (auto& item : std::get<bj::array>(mine)) c.items.push_back(std::move(item));
  if (whole) {
    c.inputIsItems = true;
  } else {
    c.previous = req.PreviousResponseID;
    c.input = std::move(own);
  }
  return c;
}

std::variant<std::string, HistoryError> InputItemsPage(std::string_view input,
                                                       std::string_view query) {
  bj::array all;
  if (auto v = api::ReadWhole(input); v && v->is_array()) all = std::move(v->get_array());
  return InputItemsPage(all, query);
}

std::variant<std::string, HistoryError> InputItemsPage(const bj::array& all,
                                                       std::string_view query) {
  auto asked = readPageQuery(query);
  if (auto* e = std::get_if<HistoryError>(&asked)) return std::move(*e);
  const PageQuery& q = std::get<PageQuery>(asked);

  std::vector<const bj::value*> ordered;
  ordered.reserve(all.size());
  for (const auto& item : all) ordered.push_back(&item);
  if (!q.ascending) std::reverse(ordered.begin(), ordered.end());

  size_t from = 0;
  if (!q.after.empty()) {
    while (from < ordered.size() && itemID(*ordered[from]) != q.after) ++from;
    from = from < ordered.size() ? from + 1 : ordered.size();
  }
  size_t to = std::min(ordered.size(), from + static_cast<size_t>(q.limit));
  return listPage(ordered, from, to);
}

}  // namespace tavrin::gateway
