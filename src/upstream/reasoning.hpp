// The split of an assistant text (space_snapshot.hpp) into the model's
// reasoning and its answer. Pure functions: no state, no I/O, safe to
// call from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::upstream {

// The markers the split looks for (exact, case-sensitive) ...
inline constexpr std::string_view kThinkOpen = "<think>";
inline constexpr std::string_view kThinkClose = "</think>";
// ... and, in any letter case, the phrase in the head of the Space's quoted
// thinking block ("> Thinking Process").
inline constexpr std::string_view kThinkingPhrase = "thinking process";
// The Space writes this between the quoted thinking block and the answer ...
inline constexpr std::string_view kAnswerDivider = "\n\n---\n\n";
// ... and this in its place while the answer has not started yet.
inline constexpr std::string_view kPendingDivider = "\n\n---\n*Generating response...*";

struct ReasoningSplit {
  std::string reasoning;  // empty when the text carried none
  std::string content;
};

// Splits an assistant text into reasoning and content. Two shapes of reasoning
// are recognised, and the one that comes first decides:
//   - tagged: the first "<think>"..."</think>" pair (an unclosed "<think>"
//     makes the rest reasoning); the content is the text around the pair,
//     trimmed at its end, and at its start too unless text preceded the tag;
//   - the Space's quoted thinking block: a quote block (a line beginning with
//     ">", or the reply itself after white space) whose head, the blank, lone
//     ">" and phrase lines it opens with, mentions "thinking process" (any
//     letter case). At the reply's start the block is reasoning up to
//     "\n\n---\n\n" (the answer follows) or "\n\n---\n*Generating
//     response...*" (the answer is pending) or to the end. After other text,
//     that text stays content and the block is reasoning once a divider ends
//     it (without one it is plain text).
// A "<think>" inside or after a thinking block whose head came first is text
// of that block or of the answer. Any other text is content, unchanged.
ReasoningSplit SeparateReasoningAndContent(std::string_view text);

// The decided part of a snapshot's split, for a reply that is still growing:
// the beginnings of reasoning and content that the split of every longer
// reply starts with. Held back, and so missing here: a trailing beginning of
// "<think>", "</think>" or a divider; white space that the split trims once
// more text arrives; a trailing incomplete UTF-8 sequence; a thinking
// block's last line while the block is in its head; a quote block whose
// head does not yet tell whether it is the thinking block; and a thinking
// block after other text until its divider comes.
ReasoningSplit DecidedReasoningAndContent(std::string_view snapshot);

// Turns a quoted thinking block (without its divider) into plain text: leading
// header lines (ones that mention "thinking process", lone ">" lines and blank
// lines) are dropped, one quote level ("> " or ">") is removed from every
// other line, and the result is trimmed.
std::string CleanGradioThought(std::string_view raw);

}  // namespace tavrin::upstream
