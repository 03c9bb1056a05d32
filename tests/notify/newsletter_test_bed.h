// The bed of the newsletter tests: the hosting bed with a program folder of
// its own (PROG_DIR/data/newsletters holds the templates a test writes), an
// SMTP sink for the e-mailed runs, and small readers of what was sent.
#pragma once

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fakes/smtp_sink.h"
#include "hosting_test_bed.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter.h"

namespace vornix::test {

// A newsletter of the base class with a template and data of the test's
// choosing.
class TestNewsletter : public Newsletter {
 public:
  static std::unique_ptr<TestNewsletter> make(NewsletterArgs args = {}, std::string template_name = "plain.html",
                                              bool has_data = true) {
    std::unique_ptr<TestNewsletter> out(new TestNewsletter());
    out->template_ = std::move(template_name);
    out->has_data_ = has_data;
    out->init(std::move(args));
    return out;
  }
  std::string NAME() const override { return "Test"; }
  std::string _TEMPLATE() const override { return template_; }
  bool _has_data() const override { return has_data_; }

 private:
  TestNewsletter() = default;
  std::string template_;
  bool has_data_ = true;
};

class NewsletterTestBed : public HostingTestBed {
 protected:
  void SetUp() override {
    HostingTestBed::SetUp();
    saved_prog_dir_ = PROG_DIR;
    PROG_DIR = tmp.file("program");
    std::filesystem::create_directories(template_dir());
  }
  void TearDown() override {
    PROG_DIR = saved_prog_dir_;
    HostingTestBed::TearDown();
  }

  std::string template_dir() const { return PROG_DIR + "/data/newsletters"; }
  // Writes a file of `folder` (the default template folder when empty).
  void write_file(const std::string& name, const std::string& text, std::string folder = "") {
    if (folder.empty()) folder = template_dir();
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name, std::ios::binary) << text;
  }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // E-mail settings that reach the sink.
  Json email_config(const Json& extra = Json::object()) const {
    Json c = {{"from", "kestrune@example.test"},
              {"to", {"alice@example.test"}},
              {"smtp_server", "127.0.0.1"},
              {"smtp_port", sink.port()},
              {"tls", 0},
              {"html_support", 1}};
    c.update(extra);
    return c;
  }

  SmtpSink sink;

 private:
  std::string saved_prog_dir_;
};

// The value of the first header `name` of a mail ("" when absent).
inline std::string mail_header(const std::string& data, const std::string& name) {
  const std::string prefix = "\r\n" + name + ": ";
  const auto head_end = data.find("\r\n\r\n");
  const auto at = ("\r\n" + data.substr(0, head_end)).find(prefix);
  if (at == std::string::npos) return "";
  const auto from = at + prefix.size() - 2;
  return data.substr(from, data.find("\r\n", from) - from);
}

// The quoted-printable parts of a mail decoded into one text.
inline std::string mail_text(const std::string& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '=' && i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      i += 2;
    } else if (data[i] == '=' && i + 2 < data.size() && std::isxdigit(static_cast<unsigned char>(data[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(data[i + 2]))) {
      out += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += data[i];
    }
  }
  return out;
}

}  // namespace vornix::test
