// Prints the token ids tavrin's tokenizer gives, for the reference check
// against the tokenizer's own JavaScript implementation
// (tests/tokenizer/reference/reference.test.mjs):
//
//   tokenize_ids TOKENIZER_JSON < texts
//
// Each input line is one text as a JSON string; each output line holds its ids
// separated by blanks (an empty line for an empty text).
#include <iostream>
#include <string>

#include "api/json.hpp"
#include "tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tokenize_ids TOKENIZER_JSON < texts\n";
    return 2;
  }
  auto tok = tavrin::tokenizer::Tokenizer::Load(argv[1]);
  if (!tok) {
    std::cerr << tok.error().Message() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto text = tavrin::api::ReadWhole(line);
    if (!text || !text->is_string()) {
      std::cerr << "not a JSON string: " << line << "\n";
      return 1;
    }
    std::string out;
    for (uint32_t id : (*tok)->Encode(text->get_string())) {
      if (!out.empty()) out += ' ';
      out += std::to_string(id);
    }
    std::cout << out << "\n";
  }
  return 0;
}
