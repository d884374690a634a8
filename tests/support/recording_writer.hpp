// A ResponseWriter that records what a handler sends, for unit tests.
#pragma once

#include <string>
#include <vector>

#include "http_server/handler.hpp"

namespace tavrin::testsupport {

class RecordingWriter : public http_server::ResponseWriter, public http_server::Flusher {
 public:
  explicit RecordingWriter(bool canFlush = true) : canFlush_(canFlush) {}

  base::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  http_server::Flusher* GetFlusher() override { return canFlush_ ? this : nullptr; }
  void Flush() override { flushedAt.push_back(body.size()); }

  base::Headers headers;
  int status = 0;
  std::string body;
  std::vector<size_t> flushedAt;  // body length at each flush

 private:
  bool canFlush_;
};

}  // namespace tavrin::testsupport
