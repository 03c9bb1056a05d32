// The newsletter template renderer: kainjow Mustache over the templates of
// one folder, every value HTML-escaped unless the template asks otherwise.
// The folder is NEWSLETTER_CUSTOM_DIR when set and allowed (a mounted folder
// only with ALLOW_MOUNTED_FOLDERS), else PROG_DIR/data/NEWSLETTER_TEMPLATES;
// templates and their partials are plain file names of that folder only.
//
// Thread safety: stateless; templates are read on every render, so an edited
// template shows at the next preview.
#pragma once

#include <string>

#include "vornix/core/json.h"

namespace vornix::newsletters {

struct RenderedTemplate {
  std::string html;
  bool error = false;  // html is the error page
};

// The folder templates are read from now, and whether it is the custom one.
struct TemplateFolder {
  std::string path;
  bool custom = false;
};
TemplateFolder template_folder();

// Renders `template_name` with `values` (a map; lists and maps keep their
// shape, null, false and "" are false, numbers print as JSON). In the default
// folder with NEWSLETTER_INLINE_STYLES off, ".html" in the name becomes
// ".internal.html". Any failure (missing file, a name leaving the folder, a
// syntax error) answers an HTML page naming the error and the template, and
// error true.
RenderedTemplate serve_template(const std::string& template_name, const Json& values);

}  // namespace vornix::newsletters
