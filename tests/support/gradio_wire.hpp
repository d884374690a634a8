// The bytes a Gradio Space puts on the wire for the chat_response call, as
// Gradio 4.x/5.x writes them: the JSON of every data line (Python's
// json.dumps), the chat messages of the Chatbot component, the event-stream
// framing and FastAPI's compact JSON replies. The fake Space and the
// benchmark's fast stand-in both write through these, so the two cannot drift
// apart from each other or from the real Space.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace tavrin::testsupport::gradio {

// The call endpoints, after any path prefix of the Space:
//   POST {prefix}/gradio_api/call/chat_response          -> {"event_id":"<32 hex digits>"}
//   GET  {prefix}/gradio_api/call/chat_response/{event}  -> the event stream
constexpr std::string_view kCallPath = "/gradio_api/call/chat_response";

// The content type of the event stream (Starlette's StreamingResponse).
constexpr std::string_view kEventStreamType = "text/event-stream; charset=utf-8";

// JSON as Python's json.dumps writes it by default, which is how Gradio
// writes each data line: ", " and ": " separators, members in insertion
// order, every character outside printable ASCII as a lower-case \uXXXX
// escape (UTF-16 units, so a surrogate pair beyond the BMP), floats as
// Python's repr ("1.0", "1e+16", "Infinity"). Bytes that are not UTF-8 are
// written as U+FFFD.
std::string PyDumps(const boost::json::value& v);

// FastAPI's JSON replies (the join's event id, errors) are compact: "," and
// ":" separators, characters outside ASCII as they are.
std::string Compact(const boost::json::value& v);

// A chat message as it leaves the Chatbot component: role, metadata,
// content, options, in this order.
boost::json::object ChatMessage(boost::json::value role, boost::json::value content);

// The data of one generating or complete event: the output list whose
// element 0 is the chat, followed by the other outputs (for this Space the
// cleared text box and the state: "" and null).
std::string Outputs(const boost::json::array& chat, const boost::json::array& extra);

// One server-sent event as Gradio's queue writes it.
std::string Event(std::string_view name, std::string_view data);

// The body of an error reply for an HTTP status: FastAPI's {"detail": ...},
// with Gradio's queue-full text for 503.
std::string ErrorBody(int status);

// The API description at {prefix}/gradio_api/info (Gradio's
// /gradio_api/info route, what gradio_client's view_api reads):
// named_endpoints with /chat_response taking `inputs` parameters (the
// Space's own takes 13), and no unnamed endpoints.
std::string ApiInfo(size_t inputs);

// A random event id as Gradio makes them: uuid4().hex, 32 lower-case
// hexadecimal digits.
std::string NewEventId();

}  // namespace tavrin::testsupport::gradio
