// newsletter_render: the default recently-added newsletter template rendered
// by the program's own template renderer, for the browser tests of the
// templates.
//
//   newsletter_render VALUES.json [--internal] [--preview]
//
// --internal: the variant with a style block (NEWSLETTER_INLINE_STYLES off).
// --preview: the values' `preview` set to true.
// Prints the rendered document. Exit status 0; 1 for a template error (its
// page is printed); 2 with the reason on standard error.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/notify/newsletter_templates.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "newsletter_render: " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: newsletter_render VALUES.json [--internal] [--preview]");
  bool internal = false;
  bool preview = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--internal")
      internal = true;
    else if (arg == "--preview")
      preview = true;
    else
      return fail("unknown option " + arg);
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::ostringstream text;
  text << in.rdbuf();
  auto values = vornix::Json::parse(text.str(), nullptr, false);
  if (!values.is_object()) return fail(std::string("not a JSON map: ") + argv[1]);
  values["preview"] = preview;

  // The settings live in a folder of their own for this one render.
  std::string folder = (std::filesystem::temp_directory_path() / "newsletter_render.XXXXXX").string();
  if (!mkdtemp(folder.data())) return fail("cannot make a temporary folder");
  int status = 0;
  {
    vornix::CONFIG = std::make_unique<vornix::Config>(folder + "/config.ini");
    vornix::CONFIG->set_setting("NEWSLETTER_INLINE_STYLES", internal ? 0 : 1);
    const auto out = vornix::newsletters::serve_template("recently_added.html", values);
    std::cout << out.html;
    status = out.error ? 1 : 0;
    vornix::CONFIG.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}
