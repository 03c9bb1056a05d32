// Request bodies and query texts of our own parsing: URL-encoded forms of
// any size, and multipart forms read as a stream, file parts going straight
// to temporary files so that an upload never sits in memory.
//
// Thread safety: a parser belongs to one request; the functions are pure.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::web::form {

// True when `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool valid_utf8(std::string_view text);
// Adds a value under `name`: the first as text, later ones turn it into a list.
void add_param(Json& params, const std::string& name, std::string value);
// Adds the "a=1&b=2" pairs to `params`. False, adding nothing more, when a
// decoded name or value is not UTF-8.
bool parse_urlencoded(std::string_view text, Json& params);
// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  // File parts go to new files in `upload_dir`; the text fields together may
  // hold at most `max_field_bytes`.
  MultipartParser(std::string boundary, std::string upload_dir, std::size_t max_field_bytes);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next bytes of the body; false once the body is malformed
  // (then `error()` says why).
  bool feed(const char* data, std::size_t size);
  // True when the closing boundary has been read.
  bool complete() const { return state_ == State::done; }
  const std::string& error() const { return error_; }

  // Text fields (added to `params`) and files read so far. The files stay
  // on disk until the caller removes them.
  Json params = Json::object();
  std::vector<UploadedFile> files;

 private:
  enum class State { preamble, after_boundary, headers, body, done, failed };
  bool fail(std::string why);
  bool start_part(std::string_view header_block);
  bool emit(const char* data, std::size_t size);
  bool end_part();

  std::string delimiter_;  // "\r\n--" + boundary
  std::string upload_dir_;
  std::size_t max_field_bytes_;
  std::size_t field_bytes_ = 0;
  State state_ = State::preamble;
  std::string buffer_;
  std::string error_;
  // The part being read.
  std::string name_;
  bool is_file_ = false;
  std::string value_;
  std::FILE* file_ = nullptr;
};

}  // namespace vornix::web::form
