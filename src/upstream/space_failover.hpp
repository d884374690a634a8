// One chat over several Spaces: the first in use answers; one that fails
// before the answer began, or refuses for now before any text, is set aside
// and the chat moves on to the next.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "runtime/cancel.hpp"
#include "upstream/answer_sink.hpp"
#include "upstream/space_pool.hpp"

namespace tavrin::upstream {

// One Gradio call of the chat on the Space at endpoint, reported to sink as
// QwenService::Chat tells for one Space.
using SpaceCall = std::function<Status(std::string_view endpoint, AnswerSink& sink)>;

// Runs the chat on the Spaces of pool.Order(), one after the other: a call
// that gives an error (the answer never began) or whose answer is a refusal
// for now (kRateLimit) before any reasoning, text or tool call reached sink
// sets its Space aside (Refused with its time, or Failed; a request that
// cannot be made there, kInvalid, says nothing of the Space), logging "Space
// URL set aside for Ns: <why>" when it was in use, and the next Space is
// asked; a call that answered marks its Space Answered. sink sees
// one answer however many Spaces were asked: OnOpen once, and, when none
// answered, the last one's failure (OnError once open, else the error).
// Cancellation (kCancelled) and a request too large for any Space
// (kTooLarge) end it at once. No Space in the order: "the Space's API no
// longer matches: %s".
Status ChatOverSpaces(SpacePool& pool, AnswerSink& sink, const runtime::CancelToken& cancel,
                      const SpaceCall& call);

}  // namespace tavrin::upstream
