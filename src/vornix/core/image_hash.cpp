/*
 * Brings an image request to one canonical form and turns it into a hash or a table row; normalise
 * edits the request in place and has to run before the other two, which use the fields as they
 * find them.
 */
#include "vornix/core/image_hash.h"

#include "vornix/core/hashing.h"

#include <vector>

#include "vornix/core/json.h"

namespace vornix::images {

void normalise(ImageRequest& r) {
  if (r.img.empty() && r.rating_key.empty()) return;
  if (r.img.empty()) {
    const bool art = r.fallback.rfind("art", 0) == 0;
    r.img = "/library/metadata/" + r.rating_key + (art ? "/art" : "/thumb");
  }
  if (r.img.rfind("/library/metadata", 0) == 0) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
      auto slash = r.img.find('/', start);
      parts.push_back(r.img.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // "/library/metadata/42/thumb/169" splits into "", "library", "metadata", "42", "thumb" and
    // "169"; the first five rejoin as "/library/metadata/42/thumb" and part 3 gives the key "42".
    if (parts.size() > 5) parts.resize(5);
    std::string cut;
    for (std::size_t i = 0; i < parts.size(); ++i) cut += (i ? "/" : "") + parts[i];
    r.img = cut;
    if (parts.size() > 3) r.rating_key = parts[3];
  }
}

std::string image_hash(const std::string& pms_uuid, const ImageRequest& r) {
  // The order of the fields and the separators are part of the name: changing either renames every
  // request.
  const std::string text = pms_uuid + "." + r.img + "." + r.rating_key + "." + std::to_string(r.width) + "." +
                           std::to_string(r.height) + "." + std::to_string(r.opacity) + "." + r.background + "." +
                           std::to_string(r.blur) + "." + r.fallback;
  return hashing::sha256_hex(text);
}

Json lookup_columns(const ImageRequest& r) {
  return Json{{"img", r.img},         {"rating_key", r.rating_key}, {"width", r.width}, {"height", r.height},
              {"opacity", r.opacity}, {"background", r.background}, {"blur", r.blur},   {"fallback", r.fallback}};
}

}  // namespace vornix::images
