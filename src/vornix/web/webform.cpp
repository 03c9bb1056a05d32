#include "vornix/web/webform.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "vornix/core/helpers.h"

namespace vornix::web::form {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in a header's parameters ('form-data; name="a"').
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto semi = header.find(';', pos);
    // A quoted value may hold ";".
    std::string_view item = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && lower(trim(item.substr(0, eq))) == key) {
      std::size_t vstart = pos + eq + 1;
      while (vstart < header.size() && header[vstart] == ' ') ++vstart;
      if (vstart < header.size() && header[vstart] == '"') {
        // Browsers send backslashes as they are (a Windows path); only a
        // quote or a backslash after one is an escape, as other clients send.
        std::string out;
        for (std::size_t i = vstart + 1; i < header.size(); ++i) {
          if (header[i] == '\\' && i + 1 < header.size() && (header[i + 1] == '"' || header[i + 1] == '\\')) {
            out += header[++i];
          } else if (header[i] == '"') {
            return out;
          } else {
            out += header[i];
          }
        }
        return std::nullopt;  // unclosed quote
      }
      return trim(item.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

void add_param(Json& params, const std::string& name, std::string value) {
  auto it = params.find(name);
  if (it == params.end()) {
    params[name] = std::move(value);
  } else {
    if (!it->is_array()) *it = Json::array({*it});
    it->push_back(std::move(value));
  }
}

ParamBuilder::ParamBuilder(Json& params) : params_(params) {
  if (!params_.is_object()) params_ = Json::object();
  std::size_t i = 0;
  for (const auto& item : params_.items()) index_.emplace(item.key(), i++);
}

void ParamBuilder::add(const std::string& name, std::string value) {
  // The object's own insert looks the name up linearly; the index already
  // says it is new, so it goes straight to the end of the ordered storage.
  auto& storage = static_cast<Json::object_t::Container&>(params_.get_ref<Json::object_t&>());
  const auto [it, fresh] = index_.emplace(name, storage.size());
  if (fresh) {
    storage.emplace_back(name, Json(std::move(value)));
    return;
  }
  Json& slot = storage[it->second].second;
  if (!slot.is_array()) slot = Json::array({std::move(slot)});
  slot.push_back(std::move(value));
}

bool FormBudget::take(std::size_t bytes) {
  if (fields_left == 0) return false;
  --fields_left;
  const std::size_t cost = bytes + limits::kFieldOverhead;
  if (cost > bytes_left) {
    bytes_left = 0;
    return false;
  }
  bytes_left -= cost;
  return true;
}

int status_of(FormResult result) { return result == FormResult::not_utf8 ? 400 : 413; }

const char* message_of(FormResult result) {
  switch (result) {
    case FormResult::ok:
      return "";
    case FormResult::not_utf8:
      return "The form is not valid UTF-8.";
    case FormResult::too_many_fields:
      return "The form has too many fields.";
    case FormResult::too_large:
      return "The form is too large.";
  }
  return "";
}

FormResult parse_urlencoded(std::string_view text, Json& params, FormBudget& budget) {
  ParamBuilder builder(params);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto amp = text.find('&', pos);
    std::string_view pair = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // Decoding never makes a text longer: the raw pair's size bounds the
      // cost before anything is decoded.
      if (budget.fields_left == 0) return FormResult::too_many_fields;
      if (pair.size() + limits::kFieldOverhead > budget.bytes_left) return FormResult::too_large;
      std::string name = helpers::url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : helpers::url_decode(pair.substr(eq + 1));
      if (!valid_utf8(name) || !valid_utf8(value)) return FormResult::not_utf8;
      if (!name.empty()) {
        if (!budget.take(name.size() + value.size())) return FormResult::too_large;
        builder.add(name, std::move(value));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return FormResult::ok;
}

bool parse_urlencoded(std::string_view text, Json& params) {
  FormBudget unlimited{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
  return parse_urlencoded(text, params, unlimited) == FormResult::ok;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data" || semi == std::string_view::npos)
    return std::nullopt;
  auto b = header_param(content_type.substr(semi + 1), "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

MultipartParser::MultipartParser(std::string boundary, std::string upload_dir, std::size_t max_field_bytes,
                                 std::size_t max_files, std::size_t max_fields)
    : delimiter_("\r\n--" + boundary),
      upload_dir_(std::move(upload_dir)),
      max_field_bytes_(max_field_bytes),
      max_files_(max_files),
      max_fields_(max_fields) {
  // The first boundary may open the body without a line break before it.
  buffer_ = "\r\n";
}

MultipartParser::~MultipartParser() {
  if (file_) std::fclose(file_);
}

bool MultipartParser::fail(std::string why, bool too_large) {
  if (state_ != State::failed) {
    error_ = std::move(why);
    too_large_ = too_large;
  }
  state_ = State::failed;
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  return false;
}

bool MultipartParser::start_part(std::string_view block) {
  if (++fields_ > max_fields_) return fail("too many form fields", true);
  // Names and part headers take memory as values do.
  field_bytes_ += block.size() + limits::kFieldOverhead;
  if (field_bytes_ > max_field_bytes_) return fail("form fields too large", true);
  name_.clear();
  value_.clear();
  is_file_ = false;
  std::string filename, content_type;
  bool disposition = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto eol = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("part header without a colon");
    const std::string key = lower(trim(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (key == "content-disposition") {
      auto name = header_param(value, "name");
      if (!name) return fail("part without a name");
      name_ = *name;
      disposition = true;
      if (auto fn = header_param(value, "filename")) {
        is_file_ = true;
        filename = *fn;
      }
    } else if (key == "content-type") {
      content_type = trim(value);
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 2;
  }
  if (!disposition) return fail("part without Content-Disposition");
  if (!valid_utf8(name_) || !valid_utf8(filename)) return fail("part name is not UTF-8");
  if (is_file_) {
    if (files.size() >= max_files_) return fail("too many file parts", true);
    // The browser's name: only its last path segment, without control
    // characters; "." and ".." name no file.
    const auto slash = filename.find_last_of("/\\");
    if (slash != std::string::npos) filename = filename.substr(slash + 1);
    for (unsigned char c : filename)
      if (c < 0x20 || c == 0x7f) return fail("part file name holds a control character");
    if (filename == "." || filename == "..") return fail("part file name is not a file name");
    std::string tmpl = (std::filesystem::path(upload_dir_) / "kestrune-upload-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail("cannot create an upload file");
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      std::filesystem::remove(tmpl);
      return fail("cannot open an upload file");
    }
    files.push_back({name_, filename, content_type, tmpl, 0});
  }
  return true;
}

bool MultipartParser::emit(const char* data, std::size_t size) {
  if (size == 0) return true;
  if (is_file_) {
    if (std::fwrite(data, 1, size, file_) != size) return fail("cannot write an upload file");
    files.back().size += size;
    return true;
  }
  field_bytes_ += size;
  if (field_bytes_ > max_field_bytes_) return fail("form fields too large", true);
  value_.append(data, size);
  return true;
}

bool MultipartParser::end_part() {
  if (is_file_) {
    const bool ok = std::fflush(file_) == 0;
    std::fclose(file_);
    file_ = nullptr;
    if (!ok) return fail("cannot write an upload file");
    return true;
  }
  if (!valid_utf8(value_)) return fail("form field is not UTF-8");
  builder_.add(name_, std::move(value_));
  value_.clear();
  return true;
}

bool MultipartParser::feed(const char* data, std::size_t size) {
  if (state_ == State::failed) return false;
  if (state_ == State::done) return true;  // the epilogue is ignored
  buffer_.append(data, size);
  std::size_t pos = 0;
  for (;;) {
    if (state_ == State::preamble || state_ == State::body) {
      auto hit = buffer_.find(delimiter_, pos);
      if (hit == std::string::npos) {
        // Keep a tail that may be the start of a delimiter.
        const std::size_t keep = std::min(buffer_.size() - pos, delimiter_.size() - 1);
        const std::size_t usable = buffer_.size() - pos - keep;
        if (state_ == State::body && !emit(buffer_.data() + pos, usable)) return false;
        if (state_ == State::preamble && usable > 64 * 1024) return fail("no opening boundary");
        pos += usable;
        break;
      }
      if (state_ == State::body && (!emit(buffer_.data() + pos, hit - pos) || !end_part())) return false;
      pos = hit + delimiter_.size();
      state_ = State::after_boundary;
    }
    if (state_ == State::after_boundary) {
      if (buffer_.size() - pos < 2) break;
      if (buffer_.compare(pos, 2, "--") == 0) {
        state_ = State::done;
        buffer_.clear();
        return true;
      }
      // Blanks may follow a boundary before its line break.
      while (pos < buffer_.size() && (buffer_[pos] == ' ' || buffer_[pos] == '\t')) ++pos;
      if (buffer_.size() - pos < 2) break;
      if (buffer_.compare(pos, 2, "\r\n") != 0) return fail("malformed boundary line");
      pos += 2;
      state_ = State::headers;
    }
    if (state_ == State::headers) {
      auto end = buffer_.find("\r\n\r\n", pos);
      if (end == std::string::npos) {
        if (buffer_.size() - pos > 16 * 1024) return fail("part headers too long");
        break;
      }
      if (!start_part(std::string_view(buffer_).substr(pos, end - pos))) return false;
      pos = end + 4;
      state_ = State::body;
    }
  }
  buffer_.erase(0, pos);
  return true;
}

}  // namespace vornix::web::form
