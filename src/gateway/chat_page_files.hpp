// The chat page's files, compiled into the binary: web/ is built at build
// time and web/embed.cmake writes the table ChatPageFiles() returns (the
// generated chat_page_files.cpp). Nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace tavrin::gateway {

struct ChatPageFile {
  std::string_view path;         // the URL path: "/chat", "/chat/app-<hash>.js", ...
  std::string_view contentType;  // the Content-Type it is served with
  bool immutable;                // named by its content's hash, so cached for good
  std::string_view etag;         // a quoted hash of body
  std::string_view body;
  std::string_view gzipBody;  // body gzipped at build time
};

// The page first ("/chat"), then the script and the style sheet it names.
std::span<const ChatPageFile> ChatPageFiles();

}  // namespace tavrin::gateway
