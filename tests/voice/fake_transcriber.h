// A transcription service on 127.0.0.1 (plain HTTP, as a local server of the user's own would be): every POST is
// recorded with its headers and form parts, and the test's handler answers it. A handler may hold the request until
// the test releases it (or the server goes).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q7::voice {

/// One part of the multipart form, as the server's parser read it.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct ServiceRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // "content-type", "authorization" when sent
  std::vector<FormPart> parts;
};

struct ServiceAnswer {
  int status = 200;
  std::string body = R"({"text":"hello"})";
  std::string content_type = "application/json";
  bool hold = false;  // wait for `release` (or the server's end) before answering
};

class FakeTranscriber {
 public:
  using Handler = std::function<ServiceAnswer(const ServiceRequest&)>;

  explicit FakeTranscriber(Handler handler) : handler_(std::move(handler)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      ServiceRequest request;
      request.path = req.path;
      for (const char* name : {"content-type", "authorization"}) {
        if (req.has_header(name)) request.headers[name] = req.get_header_value(name);
      }
      read(
          [&](const httplib::MultipartFormData& header) {
            request.parts.push_back({header.name, header.filename, header.content_type, ""});
            return true;
          },
          [&](const char* data, size_t length) {
            request.parts.back().content.append(data, length);
            return true;
          });
      ServiceAnswer answer = handler_(request);
      {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        if (answer.hold) changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeTranscriber() {
    release();
    server_.stop();
    thread_.join();
  }

  /// "http://127.0.0.1:<port>"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ServiceRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  /// Waits (up to 30 s) until `count` requests have arrived.
  bool wait_for_requests(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceRequest> requests_;
  bool released_ = false;
};

}  // namespace q7::voice
