// Requests to the program under test on 127.0.0.1, each on a connection of
// its own, read to the close. A program killed mid-request gives status 0:
// the caller cannot tell whether the request took effect, which is exactly
// what the crash cycles track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace veltrani::crash {

struct Answer {
  int status = 0;  // 0 when no whole answer came back
  std::string body;
};

struct Request {
  std::string method;
  std::string path;
  std::string content_type = "application/json";
  std::string body;
  // The body goes in pieces of this many bytes with a pause between them
  // (0: at once), so a kill can land inside an upload.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  // Counted once the head and the first piece are written.
  std::atomic<std::size_t>* started = nullptr;
};

Answer send(std::uint16_t port, const std::string& token, const Request& request,
            std::chrono::milliseconds limit = std::chrono::seconds(30));

// A multipart/form-data body of one file under the part name `part`, and its
// content type.
std::pair<std::string, std::string> multipart_file(const std::string& part, const std::string& filename,
                                                   const std::string& bytes);

}  // namespace veltrani::crash
