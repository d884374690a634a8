#include "gateway/response_history.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <unordered_map>

#include "api/response_ids.hpp"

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

HistoryError previousNotFound(std::string_view id) {
  return {400, "Previous response with id '" + std::string(id) + "' not found.",
          "previous_response_id", "previous_response_not_found"};
}

HistoryError itemNotFound(std::string_view id) {
  return {404,
          "Item with id '" + std::string(id) +
              "' not found. Items are kept only for responses made with store true (the "
              "default), for as long as the gateway's store keeps them.",
          "input", ""};
}

// The items of a stored record: its input, then its response's output.
// Records are written by this gateway, so a list that does not read is
// treated as empty rather than as the client's fault.
bj::array itemsOf(const store::StoredResponse& r) {
  bj::array out;
  if (auto input = api::ReadWhole(r.Input); input && input->is_array()) {
    out = std::move(input->get_array());
  }
  if (auto response = api::ReadWhole(r.Response); response && response->is_object()) {
    if (auto* output = response->get_object().if_contains("output"); output && output->is_array()) {
      for (auto& item : output->get_array()) out.push_back(std::move(item));
    }
  }
  return out;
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
  for (size_t start = 0; start < query.size();) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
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

std::variant<bj::array, HistoryError> ResolveInput(
    const api::ResponsesRequest& req, std::string_view responseID, const HistoryNeeds& needs,
    const std::vector<std::shared_ptr<const store::StoredResponse>>& found,
    std::string_view owner) {
  auto readable = [&](size_t i) -> const store::StoredResponse* {
    const auto& r = i < found.size() ? found[i] : nullptr;
    return r != nullptr && MayRead(*r, owner) ? r.get() : nullptr;
  };

  bj::array items;
  if (needs.previous) {
    const store::StoredResponse* previous = readable(0);
    if (previous == nullptr) return previousNotFound(req.PreviousResponseID);
    items = itemsOf(*previous);
  }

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
    bj::object message;
    message["type"] = "message";
    message["role"] = "user";
    bj::array content;
    content.push_back(bj::object{{"type", "input_text"}, {"text", req.Input.get_string()}});
    message["content"] = std::move(content);
    items.push_back(withID(std::move(message)));
    return items;
  }
  if (!req.Input.is_array()) return items;

  // The items of each referenced response, read once, by item id.
  std::unordered_map<std::string, std::unordered_map<std::string, bj::value>> byResponse;
  for (const auto& item : req.Input.get_array()) {
    if (!isReference(item)) {
      items.push_back(withID(item));
      continue;
    }
    std::string_view id = textMember(item.get_object(), "id");
    std::string response = api::ResponseOfItem(id).value_or("");
    size_t at = 0;
    while (at < needs.ids.size() && needs.ids[at] != response) ++at;
    const store::StoredResponse* record = readable(at);
    if (record == nullptr) return itemNotFound(id);
    auto [entry, fresh] = byResponse.try_emplace(response);
    if (fresh) {
      for (auto& stored : itemsOf(*record)) {
        if (!stored.is_object()) continue;
        std::string key(textMember(stored.get_object(), "id"));
        if (!key.empty()) entry->second.try_emplace(std::move(key), std::move(stored));
      }
    }
    auto hit = entry->second.find(std::string(id));
    if (hit == entry->second.end()) return itemNotFound(id);
    items.push_back(hit->second);
  }
  return items;
}

std::variant<std::string, HistoryError> InputItemsPage(std::string_view input,
                                                       std::string_view query) {
  auto asked = readPageQuery(query);
  if (auto* e = std::get_if<HistoryError>(&asked)) return std::move(*e);
  const PageQuery& q = std::get<PageQuery>(asked);

  bj::array all;
  if (auto v = api::ReadWhole(input); v && v->is_array()) all = std::move(v->get_array());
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
