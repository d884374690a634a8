// The Space's output snapshot: every data line of its event stream
// (event_stream.hpp) carries the whole output list so far; this reads the
// latest assistant text from it. A pure function: no state, no I/O, safe to
// call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::upstream {

struct AssistantText {
  std::string text;  // empty when !found
  bool found = false;
};

// Reads the payload of one "data: " line of the Space's event stream (the
// Space's whole output list so far) and gives the text of the latest assistant
// message in its chat message list (element 0). The message list is walked from
// its end; a message counts when its "role" is exactly "assistant" and its
// "content" is a string or a list of parts (string parts and the string "text"
// of object parts, joined). Anything that does not fit gives found == false.
AssistantText parseAssistantText(std::string_view dataJSON);

// Where a found text lies in the snapshot: the bytes between the quotes of
// the one JSON string it was read from, when the snapshot needed no repair
// (every byte valid UTF-8, no unpaired surrogate escape). known is false for
// a text joined from parts, or read from a repaired copy.
struct TextPlace {
  size_t begin = 0;
  size_t end = 0;
  bool known = false;
};

// parseAssistantText, and where its text lies (place is set when found).
AssistantText parseAssistantText(std::string_view dataJSON, TextPlace& place);

}  // namespace tavrin::upstream
