// The messages of a chat request as the gateway keeps them until the Space is
// called: compact, since a conversation of many short messages is mostly the
// records that hold them. Each message is its role and its text (the text
// ChatMessage::GetContentString makes of its content), both in one buffer
// shared by the list, and a small fixed record; the fields most messages lack
// (tool calls, tool_call_id, name, reasoning_content) are kept apart for the
// few that have them. A message of two short texts then costs its bytes and
// 16 more, not the ~170 of a ChatMessage.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chat_message.hpp"

namespace tavrin::api {

class MessageList {
 public:
  // One message, as views into the list: valid until the list next changes.
  struct View {
    std::string_view Role;
    std::string_view Content;  // the text GetContentString makes of the content
    std::span<const ToolCall> ToolCalls;
    std::string_view ToolCallID;
    std::string_view Name;
    std::string_view ReasoningContent;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = View;

    Iterator() = default;
    View operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class MessageList;
    Iterator(const MessageList* list, size_t i) : list_(list), i_(i) {}
    const MessageList* list_ = nullptr;
    size_t i_ = 0;
  };

  MessageList() = default;
  MessageList(MessageList&&) noexcept = default;
  MessageList& operator=(MessageList&&) noexcept = default;
  MessageList(const MessageList& o);
  MessageList& operator=(const MessageList& o);
  ~MessageList();

  // Room for messages messages whose roles and texts take texts bytes: room
  // never filled is never touched, so a generous guess costs nothing.
  void reserve(size_t messages, size_t texts);

  // Appends m: its role, its content's text and the fields it has. A long
  // text is taken from an m given to keep, not copied: it is then never held
  // twice.
  void push_back(const ChatMessage& m);
  void push_back(ChatMessage&& m);
  // Appends a message of role and text and nothing else.
  void Append(std::string_view role, std::string_view text);
  // Puts a message of role and text and nothing else before all the others
  // (moving them: once per list, not per message).
  void Prepend(std::string_view role, std::string_view text);
  // The last message gains call (the list must not be empty).
  void AddToolCall(ToolCall call);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  View operator[](size_t i) const;
  View at(size_t i) const;  // throws std::out_of_range past the end (tests)
  View back() const { return (*this)[size() - 1]; }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  // Empties the list; its room stays (assign {} to give that back).
  void clear();

 private:
  struct Extras {
    JsonValue Text;  // a long text of the message's own, when it is not in texts_
    std::vector<ToolCall> ToolCalls;
    std::string ToolCallID;
    std::string Name;
    std::string ReasoningContent;
  };
  // Where a message's role and text begin in texts_; its text ends where the
  // next message's role begins.
  struct Entry {
    size_t role;
    size_t content;
  };

  Extras& extrasOfLast();
  void keepRareFields(const ChatMessage& m);
  const Extras* extrasOf(size_t i) const;

  std::string texts_;
  std::vector<Entry> entries_;
  // The messages with any of the rare fields, by index, in order.
  std::vector<std::pair<size_t, std::unique_ptr<Extras>>> extras_;
};

}  // namespace tavrin::api
