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
#include <unordered_map>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/weblimits.h"
#include "vornix/web/webserve.h"

namespace vornix::web::form {

// True when `text` is well-formed UTF-8 (no overlong forms or surrogates).
bool valid_utf8(std::string_view text);
// Adds a value under `name`: the first as text, later ones turn it into a list.
// Looks the name up linearly: for many values use ParamBuilder.
void add_param(Json& params, const std::string& name, std::string value);

// Adds values to an ordered params object as add_param does, with a hashed
// index of the names beside it, so that a form of many distinct names costs
// linear time. `params` must stay alive and unchanged by others meanwhile.
class ParamBuilder {
 public:
  explicit ParamBuilder(Json& params);
  void add(const std::string& name, std::string value);

 private:
  Json& params_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Adds the "a=1&b=2" pairs to `params`. False, adding nothing more, when a
// decoded name or value is not UTF-8. No limits: for texts already bounded
// (a query of a head, a test's own).
bool parse_urlencoded(std::string_view text, Json& params);

// What the fields of one request (its query and its body together) may
// take: their number, and their memory (decoded names and values plus
// limits::kFieldOverhead each). Checked while parsing, field by field.
struct FormBudget {
  std::size_t fields_left = limits::kMaxFormFields;
  std::size_t bytes_left = limits::kMaxFormBytes;
  // Takes one field of `bytes` decoded bytes; false once past either limit.
  bool take(std::size_t bytes);
};

enum class FormResult { ok, not_utf8, too_many_fields, too_large };
// The answer a refused form deserves: 413 past a limit, 400 when not UTF-8.
int status_of(FormResult result);
// A text for the error page.
const char* message_of(FormResult result);

// parse_urlencoded within `budget`: stops at the first field past it.
[[nodiscard]] FormResult parse_urlencoded(std::string_view text, Json& params, FormBudget& budget);
// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// File parts one multipart body may carry; each is a temporary file until
// the request ends.
inline constexpr std::size_t kMaxFileParts = 100;

class MultipartParser {
 public:
  // File parts go to new files in `upload_dir`, at most `max_files` of them
  // (0: a file part is refused with 413); the text fields, every part's name
  // and headers and limits::kFieldOverhead per part included, together may
  // hold at most `max_field_bytes`, and there may be at most `max_fields`
  // parts.
  MultipartParser(std::string boundary, std::string upload_dir, std::size_t max_field_bytes,
                  std::size_t max_files = kMaxFileParts, std::size_t max_fields = limits::kMaxFormFields);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next bytes of the body; false once the body is malformed
  // (then `error()` says why).
  bool feed(const char* data, std::size_t size);
  // True when the closing boundary has been read.
  bool complete() const { return state_ == State::done; }
  const std::string& error() const { return error_; }
  // The answer a refused body deserves: 413 past a limit, else 400.
  int error_status() const { return too_large_ ? 413 : 400; }

  // Text fields (added to `params`) and files read so far. The files stay
  // on disk until the caller removes them.
  Json params = Json::object();
  std::vector<UploadedFile> files;

 private:
  enum class State { preamble, after_boundary, headers, body, done, failed };
  bool fail(std::string why, bool too_large = false);
  bool start_part(std::string_view header_block);
  bool emit(const char* data, std::size_t size);
  bool end_part();

  std::string delimiter_;  // "\r\n--" + boundary
  std::string upload_dir_;
  std::size_t max_field_bytes_;
  std::size_t max_files_;
  std::size_t max_fields_;
  std::size_t fields_ = 0;
  std::size_t field_bytes_ = 0;
  bool too_large_ = false;
  State state_ = State::preamble;
  std::string buffer_;
  std::string error_;
  // The part being read.
  std::string name_;
  bool is_file_ = false;
  std::string value_;
  std::FILE* file_ = nullptr;
  ParamBuilder builder_{params};  // many distinct part names stay linear
};

}  // namespace vornix::web::form
