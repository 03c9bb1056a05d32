// Poster hosting on Imgur and Cloudinary: small clients of the two services'
// published upload, deletion and delivery interfaces over the request layer.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/helpers_internal.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"

namespace vornix::helpers {

namespace {

using detail::setting_int;
using detail::setting_str;

// Uploads poster images to Imgur or Cloudinary, deletes them there, and builds Cloudinary delivery
// URLs for restyled variants. The upload, delete and transform calls read their account from the
// settings each time and give up with a logged error when it is missing; cloudinary_transform then
// only composes a URL and sends nothing. No state is kept between calls: public_id ties an upload
// to its later transform, and the tags tie it to its later deletion. This word is the tag that
// delete_all selects by, so images stored under a former value would not be found after a change.
constexpr std::string_view kTag = "kestrune";
// A misbehaving service that keeps answering "partial" must not hold a
// deletion forever.
constexpr int kMaxDeletePages = 1000;

// The body as a JSON object, or nothing.
std::optional<Json> json_object(const std::string& body) {
  std::optional<Json> value = json::parse(body);
  // Callers look members up by name, so an array, a bare number or a string counts as no answer,
  // just like text that does not parse.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// A missing key and a value of another type both give "", so callers have a single failure case to
// test.
std::string text_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The server's message of a failed call, at debug level, as the callers log it.
void log_server_message(const request::Response2& r) {
  if (r.server_message) logger::debug("Kestrune Helpers :: Request response: {}", *r.server_message);
}

struct CloudinaryAccount {
  std::string cloud_name, api_key, api_secret;
};

// All three settings or nothing: a half-filled account counts as not configured, so callers need
// one check before they sign or send.
std::optional<CloudinaryAccount> cloudinary_account() {
  CloudinaryAccount a{setting_str("CLOUDINARY_CLOUD_NAME"), setting_str("CLOUDINARY_API_KEY"),
                      setting_str("CLOUDINARY_API_SECRET")};
  if (a.cloud_name.empty() || a.api_key.empty() || a.api_secret.empty()) return std::nullopt;
  return a;
}

// Two lower-case digits for each byte, high half first, so 0x4f becomes "4f" and a SHA-1 digest
// gives 40 characters. Returns "" when OpenSSL reports a failure.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

// A context value with the service's separators escaped.
std::string context_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The context field joins its pairs with '|' and splits name from value at '=', so a title
    // "A=B|C" has to travel as "A\=B\|C" or it would end early and start a new pair.
    if (c == '=' || c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Upload and transform both build the name here, "art" and "123" giving "art_123". If the two
// differed, the transform URL would point at an image that was not uploaded.
std::string public_id(const std::string& fallback, const std::string& rating_key) {
  return fallback + "_" + rating_key;
}

}  // namespace

// Setting 2 yields "self-hosted" only for callers that pass include_self; for the others it looks
// like no service at all, as does 0 or an unlisted value.
std::string get_img_service(bool include_self) {
  const std::int64_t value = setting_int("NOTIFY_UPLOAD_POSTERS");
  if (value == 1) return "imgur";
  if (value == 2 && include_self) return "self-hosted";
  if (value == 3) return "cloudinary";
  return "";
}

// Returns the image link and the hash that delete_from_imgur needs later, or two empty strings on
// failure. The hash can be empty beside a valid link, because only the link decides success.
std::pair<std::string, std::string> upload_to_imgur(std::string_view img_data, const std::string& img_title,
                                                    const std::string& rating_key, const std::string& fallback) {
  const std::string client_id = setting_str("IMGUR_CLIENT_ID");
  if (client_id.empty()) {
    logger::error("Kestrune Helpers :: Cannot upload image to Imgur. No Imgur client id specified in the settings.");
    return {};
  }
  request::Options options;
  options.method = "post";
  options.headers = {{"Authorization", "Client-ID " + client_id}};
  // The image bytes travel as an ordinary form field here, not as a file part, hence the base64
  // text.
  options.data = {{"image", base64str(img_data)}, {"title", img_title}, {"name", rating_key + ".png"}, {"type", "png"}};
  const auto r = request::request_response2(service_urls::base(Service::imgur) + "/3/image", options);

  // A copy, because an answer without a usable link is turned into an error further down and then
  // shares the one failure log line with transport errors.
  std::optional<std::string> error = r.error;
  if (r.response && !error) {
    const auto answer = json_object(r.response->body);
    // Anything but an object under "data" becomes a null value, so the lookups after it see either
    // an object or an empty link.
    const Json data = answer && answer->contains("data") && (*answer)["data"].is_object() ? (*answer)["data"] : Json();
    std::string link = data.is_object() ? text_of(data, "link") : "";
    if (!link.empty()) {
      // Replaces just the seven characters of the scheme; host and path stay as received.
      if (link.starts_with("http://")) link.replace(0, 7, "https://");
      logger::debug("Kestrune Helpers :: Image '{}' ({}) uploaded to Imgur.", img_title, fallback);
      return {link, text_of(data, "deletehash")};
    }
    error = "the answer holds no image link";
  }
  logger::error("Kestrune Helpers :: Unable to upload image '{}' ({}) to Imgur: {}", img_title, fallback,
                error.value_or("no answer"));
  log_server_message(r);
  return {};
}

// Takes the delete hash returned by upload_to_imgur, not the image link. Success means a response
// without an error; the body is not read.
bool delete_from_imgur(const std::string& delete_hash, const std::string& img_title, const std::string& fallback) {
  const std::string client_id = setting_str("IMGUR_CLIENT_ID");
  if (client_id.empty()) {
    logger::error("Kestrune Helpers :: Cannot delete image from Imgur. No Imgur client id specified in the settings.");
    return false;
  }
  request::Options options;
  options.method = "delete";
  options.headers = {{"Authorization", "Client-ID " + client_id}};
  const auto r = request::request_response2(
      service_urls::base(Service::imgur) + "/3/image/" + http_transport::quote(delete_hash), options);
  if (r.response && !r.error) {
    logger::debug("Kestrune Helpers :: Image '{}' ({}) deleted from Imgur.", img_title, fallback);
    return true;
  }
  if (r.error)
    logger::error("Kestrune Helpers :: Unable to delete image '{}' ({}) from Imgur: {}", img_title, fallback, *r.error);
  else
    logger::error("Kestrune Helpers :: Unable to delete image '{}' ({}) from Imgur.", img_title, fallback);
  log_server_message(r);
  return false;
}

// Returns the delivery URL from the answer, or "" on failure. The request carries the signed
// fields, then the key, the signature and the file, which take no part in the signature.
std::string upload_to_cloudinary(std::string_view img_data, const std::string& img_title, const std::string& rating_key,
                                 const std::string& fallback) {
  const auto account = cloudinary_account();
  if (!account) {
    logger::error(
        "Kestrune Helpers :: Cannot upload image to Cloudinary. Cloudinary settings not specified in the settings.");
    return "";
  }
  // The signed parameters in name order, as the service recomputes them.
  const HttpFields signed_fields{
      {"context", "title=" + context_value(img_title) + "|rating_key=" + context_value(rating_key) +
                      "|fallback=" + context_value(fallback)},
      {"public_id", public_id(fallback, rating_key)},
      {"tags", std::string(kTag) + "," + fallback + "," + rating_key},
      {"timestamp", std::to_string(timestamp())},
  };
  std::string to_sign;
  // Gives "context=...&public_id=art_123&tags=...&timestamp=...", with no '&' in front of the
  // first pair. The values go in raw, without URL escaping.
  for (const auto& [name, value] : signed_fields) to_sign += (to_sign.empty() ? "" : "&") + name + "=" + value;

  request::Options options;
  options.method = "post";
  // Copies the signed fields instead of building them again: a second timestamp() call could
  // return a later value, and the signature would no longer match what is sent.
  options.data = signed_fields;
  options.data.emplace_back("api_key", account->api_key);
  // The secret is appended straight to the signed text with no separator and goes into the hash
  // only; it is not sent as a field.
  options.data.emplace_back("signature", sha1_hex(to_sign + account->api_secret));
  options.files.push_back({"file", img_title, std::string(img_data), "image/png"});
  const auto r = request::request_response2(service_urls::base(Service::cloudinary_api) + "/v1_1/" +
                                                http_transport::quote(account->cloud_name) + "/image/upload",
                                            options);
  std::optional<std::string> error = r.error;
  if (r.response && !error) {
    const auto answer = json_object(r.response->body);
    const std::string url = answer ? text_of(*answer, "url") : "";
    if (!url.empty()) {
      logger::debug("Kestrune Helpers :: Image '{}' ({}) uploaded to Cloudinary.", img_title, fallback);
      return url;
    }
    error = "the answer holds no image URL";
  }
  logger::error("Kestrune Helpers :: Unable to upload image '{}' ({}) to Cloudinary: {}", img_title, fallback,
                error.value_or("no answer"));
  log_server_message(r);
  return "";
}

// Deletes by tag, not by public id: upload_to_cloudinary tags each image with both the common word
// and its rating key, so one request form serves both modes.
bool delete_from_cloudinary(const std::string& rating_key, bool delete_all) {
  const auto account = cloudinary_account();
  if (!account) {
    logger::error(
        "Kestrune Helpers :: Cannot delete image from Cloudinary. Cloudinary settings not specified in the settings.");
    return false;
  }
  if (!delete_all && rating_key.empty()) {
    logger::error("Kestrune Helpers :: Unable to delete images from Cloudinary: No rating_key provided.");
    return true;
  }
  const std::string tag = delete_all ? std::string(kTag) : rating_key;
  const std::string url = service_urls::base(Service::cloudinary_api) + "/v1_1/" +
                          http_transport::quote(account->cloud_name) + "/resources/image/tags/" +
                          http_transport::quote(tag);
  std::string cursor;
  for (int page = 0; page < kMaxDeletePages; ++page) {
    request::Options options;
    options.method = "delete";
    options.auth = BasicAuth{account->api_key, account->api_secret};
    // The first request goes out without a cursor; later ones continue where the previous answer
    // stopped.
    if (!cursor.empty()) options.params = {{"next_cursor", cursor}};
    const auto r = request::request_response2(url, options);
    // A transport error, a missing response and a body that is not a JSON object all end up as an
    // empty answer and stop the deletion.
    std::optional<Json> answer = r.response && !r.error ? json_object(r.response->body) : std::nullopt;
    if (!answer) {
      logger::error("Kestrune Helpers :: Unable to delete images from Cloudinary: {}",
                    r.error.value_or("the answer is not a JSON object"));
      log_server_message(r);
      return false;
    }
    const auto partial_it = answer->find("partial");
    // A missing or non-boolean "partial" counts as finished, so an unexpected answer does not
    // start another round.
    const bool partial = partial_it != answer->end() && partial_it->is_boolean() && partial_it->get<bool>();
    cursor = text_of(*answer, "next_cursor");
    if (!delete_all || !partial) break;
    // Without a cursor the next round would repeat the first request instead of moving on, so this
    // ends as a failure.
    if (cursor.empty()) {
      logger::error("Kestrune Helpers :: Unable to delete images from Cloudinary: a partial answer without a cursor");
      return false;
    }
  }
  if (delete_all)
    logger::debug("Kestrune Helpers :: Deleted all images from Cloudinary.");
  else
    logger::debug("Kestrune Helpers :: Deleted images from Cloudinary with rating_key {}.", rating_key);
  return true;
}

// Returns the URL under which the service delivers the changed image, or "" without an account or
// delivery address. Nothing is sent, so a URL comes back even if no such image was uploaded.
std::string cloudinary_transform(const std::string& rating_key, const CloudinaryTransform& o) {
  const auto account = cloudinary_account();
  if (!account) {
    logger::error(
        "Kestrune Helpers :: Cannot transform image on Cloudinary. Cloudinary settings not specified in the settings.");
    return "";
  }
  const std::string base = service_urls::base(Service::cloudinary_images);
  if (base.empty()) {
    logger::error("Kestrune Helpers :: Unable to transform image '{}' ({}) on Cloudinary: {}", o.img_title, o.fallback,
                  "no delivery address");
    return "";
  }
  // Options in the order of their names, as the service writes them itself.
  std::set<std::string> options{"f_auto", "q_auto"};
  // The values 1000, 1500, 100, "000000" and 0 mean unchanged and add no option. Width 300 and
  // height 450 with the rest unchanged give "c_fill,f_auto,h_450,q_auto,w_300".
  if (o.width != 1000) options.insert("w_" + std::to_string(o.width));
  if (o.height != 1500) options.insert("h_" + std::to_string(o.height));
  // One entry for either dimension, so the fill mode appears as soon as the width or the height
  // differs.
  if (o.width != 1000 || o.height != 1500) options.insert("c_fill");
  if (o.opacity != 100) options.insert("o_" + std::to_string(o.opacity));
  if (o.background != "000000") options.insert("b_rgb:" + http_transport::quote(o.background));
  // The option's scale is a hundred times the caller's: blur 3 is written as "e_blur:300".
  if (o.blur != 0) options.insert("e_blur:" + std::to_string(o.blur * 100));
  std::string transformation;
  for (const auto& option : options) transformation += (transformation.empty() ? "" : ",") + option;

  // The version part is the current time, so the URL for the same image and options changes as the
  // clock moves on.
  const std::string url = base + "/" + http_transport::quote(account->cloud_name) + "/image/upload/" + transformation +
                          "/v" + std::to_string(timestamp()) + "/" +
                          http_transport::quote(public_id(o.fallback, rating_key)) + "." +
                          http_transport::quote(o.img_format);
  logger::debug("Kestrune Helpers :: Image '{}' ({}) transformed on Cloudinary.", o.img_title, o.fallback);
  return url;
}

}  // namespace vornix::helpers
