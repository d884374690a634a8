#include "api/message_list.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavrin::api {

MessageList::MessageList(const MessageList& o) : texts_(o.texts_), entries_(o.entries_) {
  extras_.reserve(o.extras_.size());
  for (const auto& [i, e] : o.extras_) extras_.emplace_back(i, std::make_unique<Extras>(*e));
}

MessageList& MessageList::operator=(const MessageList& o) {
  if (this != &o) *this = MessageList(o);
  return *this;
}

MessageList::~MessageList() = default;

void MessageList::reserve(size_t messages, size_t texts) {
  entries_.reserve(messages);
  texts_.reserve(texts);
}

void MessageList::Append(std::string_view role, std::string_view text) {
  entries_.push_back({texts_.size(), texts_.size() + role.size()});
  texts_ += role;
  texts_ += text;
}

void MessageList::Prepend(std::string_view role, std::string_view text) {
  const size_t n = role.size() + text.size();
  for (Entry& e : entries_) {
    e.role += n;
    e.content += n;
  }
  entries_.insert(entries_.begin(), Entry{0, role.size()});
  std::string front;
  front.reserve(n);
  front.append(role);
  front.append(text);
  texts_.insert(0, front);
  for (auto& x : extras_) ++x.first;
}

void MessageList::push_back(const ChatMessage& m) {
  if (m.Content.is_string()) {
    const auto& s = m.Content.get_string();
    Append(m.Role, std::string_view(s.data(), s.size()));
  } else {
    Append(m.Role, m.GetContentString());
  }
  keepRareFields(m);
}

void MessageList::push_back(ChatMessage&& m) {
  // Past this a text is kept where it is: its copy would cost as much again
  // while both live, and a record of its own costs nothing beside it.
  constexpr size_t kOwnText = 64 << 10;
  if (!m.Content.is_string() || m.Content.get_string().size() < kOwnText) {
    push_back(static_cast<const ChatMessage&>(m));
    return;
  }
  Append(m.Role, "");
  extrasOfLast().Text = std::move(m.Content);
  keepRareFields(m);
}

void MessageList::keepRareFields(const ChatMessage& m) {
  if (m.ToolCalls.empty() && m.ToolCallID.empty() && m.Name.empty() && m.ReasoningContent.empty()) {
    return;
  }
  Extras& e = extrasOfLast();
  e.ToolCalls = m.ToolCalls;
  e.ToolCallID = m.ToolCallID;
  e.Name = m.Name;
  e.ReasoningContent = m.ReasoningContent;
}

void MessageList::AddToolCall(ToolCall call) {
  extrasOfLast().ToolCalls.push_back(std::move(call));
}

MessageList::Extras& MessageList::extrasOfLast() {
  const size_t last = entries_.size() - 1;
  if (extras_.empty() || extras_.back().first != last) {
    extras_.emplace_back(last, std::make_unique<Extras>());
  }
  return *extras_.back().second;
}

const MessageList::Extras* MessageList::extrasOf(size_t i) const {
  if (extras_.empty()) return nullptr;
  auto it = std::lower_bound(extras_.begin(), extras_.end(), i,
                             [](const auto& e, size_t index) { return e.first < index; });
  return it != extras_.end() && it->first == i ? it->second.get() : nullptr;
}

MessageList::View MessageList::operator[](size_t i) const {
  const Entry& e = entries_[i];
  const size_t end = i + 1 < entries_.size() ? entries_[i + 1].role : texts_.size();
  const std::string_view texts(texts_);
  View v{texts.substr(e.role, e.content - e.role),
         texts.substr(e.content, end - e.content),
         {},
         {},
         {},
         {}};
  if (const Extras* x = extrasOf(i)) {
    if (x->Text.is_string()) v.Content = {x->Text.get_string().data(), x->Text.get_string().size()};
    v.ToolCalls = x->ToolCalls;
    v.ToolCallID = x->ToolCallID;
    v.Name = x->Name;
    v.ReasoningContent = x->ReasoningContent;
  }
  return v;
}

MessageList::View MessageList::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("MessageList::at");
  return (*this)[i];
}

void MessageList::clear() {
  texts_.clear();
  entries_.clear();
  extras_.clear();
}

}  // namespace tavrin::api
