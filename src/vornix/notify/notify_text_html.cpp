// Media-type blocks and HTML cleaning of notification templates. The
// sanitiser parses the text as an HTML fragment (gumbo) and writes back only
// the allowed elements and attributes; a removed element keeps its text.
#include <gumbo.h>

#include <array>
#include <deque>
#include <memory>

#include "vornix/core/helpers.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace vornix::notify_text {

namespace {

constexpr std::array<std::string_view, 7> kMediaTags = {"movie",  "show",  "season", "episode",
                                                        "artist", "album", "track"};

struct AllowedTag {
  std::string_view tag;
  std::array<std::string_view, 1> attributes;  // empty slot: none
};

constexpr AllowedTag kPushover[] = {{"b", {}}, {"i", {}}, {"u", {}}, {"a", {"href"}}, {"font", {"color"}}};
constexpr AllowedTag kTelegram[] = {{"b", {}},
                                    {"strong", {}},
                                    {"i", {}},
                                    {"em", {}},
                                    {"u", {}},
                                    {"ins", {}},
                                    {"s", {}},
                                    {"strike", {}},
                                    {"del", {}},
                                    {"span", {"class"}},
                                    {"tg-spoiler", {}},
                                    {"a", {"href"}},
                                    {"tg-emoji", {"emoji-id"}},
                                    {"code", {"class"}},
                                    {"pre", {}},
                                    {"blockquote", {"expandable"}}};

using AllowList = std::span<const AllowedTag>;

const AllowedTag* find_tag(AllowList allowed, std::string_view tag) {
  for (const auto& a : allowed)
    if (a.tag == tag) return &a;
  return nullptr;
}

std::string tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece piece = element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return helpers::lower_ascii(std::string_view(piece.data, piece.length));
}

struct GumboDeleter {
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The fragment with only the allowed elements and attributes; with an empty
// allow-list the plain text (nothing escaped), else HTML (text escaped).
std::string sanitise(std::string_view html, AllowList allowed) {
  bool markup = !allowed.empty();
  // Without "<", "&", carriage returns or NUL bytes the text is one text
  // node: the parser would give it back as it is (">" escaped in markup).
  if (html.find_first_of(std::string_view("<&\r\0", 4)) == std::string_view::npos) {
    if (!markup) return std::string(html);
    std::string out;
    helpers::append_escaped_html(out, html, helpers::HtmlQuotes::none);
    return out;
  }
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, GumboDeleter> output(gumbo_parse_with_options(&options, html.data(), html.size()));
  if (!output) return std::string(html);
  std::string out;
  out.reserve(html.size());
  // Walked with an explicit stack so that deep nesting cannot exhaust the
  // thread's stack: a node to open, or a closing tag to write.
  struct Step {
    const GumboNode* node;
    const char* close;
  };
  std::deque<std::string> closers;  // stable addresses as it grows
  std::vector<Step> stack;
  auto push_children = [&stack](const GumboVector& children) {
    for (unsigned k = children.length; k-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(children.data[k]), nullptr});
  };
  push_children(output->root->v.element.children);
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.close) {
      out += step.close;
      continue;
    }
    const GumboNode* node = step.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        if (markup)
          helpers::append_escaped_html(out, node->v.text.text, helpers::HtmlQuotes::none);
        else
          out += node->v.text.text;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = node->v.element;
        std::string name = tag_name(element);
        const AllowedTag* tag = find_tag(allowed, name);
        if (tag) {
          out += '<';
          out += name;
          for (unsigned k = 0; k < element.attributes.length; ++k) {
            const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[k]);
            std::string attr_name = helpers::lower_ascii(attr->name);
            bool kept = false;
            for (auto a : tag->attributes)
              if (!a.empty() && a == attr_name) kept = true;
            if (!kept) continue;
            out += ' ';
            out += attr_name;
            if (*attr->value) {
              out += "=\"";
              helpers::append_escaped_html(out, attr->value, helpers::HtmlQuotes::double_only);
              out += '"';
            }
          }
          out += '>';
          closers.push_back("</" + name + ">");
          stack.push_back({nullptr, closers.back().c_str()});
        }
        push_children(element.children);
        break;
      }
      default:
        break;  // comments and the document node write nothing
    }
  }
  return out;
}

// "<" and ">" (and "&") inside every {...} field become placeholders, so
// the prefix and suffix marks survive the cleaning.
constexpr std::string_view kLt = "%temp_lt_token%";
constexpr std::string_view kGt = "%temp_gt_token%";
constexpr std::string_view kAmp = "%temp_amp_token%";

std::string protect_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find('{', i);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    for (char c : text.substr(open, close - open + 1)) {
      if (c == '<')
        out += kLt;
      else if (c == '>')
        out += kGt;
      else if (c == '&')
        out += kAmp;
      else
        out += c;
    }
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::string restore_fields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%') {
      if (text.substr(i, kLt.size()) == kLt) {
        out += '<';
        i += kLt.size();
        continue;
      }
      if (text.substr(i, kGt.size()) == kGt) {
        out += '>';
        i += kGt.size();
        continue;
      }
      if (text.substr(i, kAmp.size()) == kAmp) {
        out += '&';
        i += kAmp.size();
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string remove_media_blocks(std::string_view text, std::string_view media_type) {
  std::string lower = helpers::lower_ascii(text);
  std::string_view own;
  for (auto tag : kMediaTags)
    if (tag == media_type) own = tag;
  // Where the nearest closing tag of each type at or after the scan point is
  // (npos: none left), found again only once the scan passes it.
  std::array<std::size_t, kMediaTags.size()> next_close{};
  std::array<bool, kMediaTags.size()> known{};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      auto next = text.find('<', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    bool closing = i + 1 < lower.size() && lower[i + 1] == '/';
    std::size_t name_at = i + (closing ? 2 : 1);
    bool handled = false;
    for (std::size_t k = 0; k < kMediaTags.size() && !handled; ++k) {
      auto tag = kMediaTags[k];
      if (lower.compare(name_at, tag.size(), tag) != 0 || name_at + tag.size() >= lower.size() ||
          lower[name_at + tag.size()] != '>')
        continue;
      std::size_t after = name_at + tag.size() + 1;
      if (tag == own) {
        i = after;  // the type's own tags go, their content stays
        handled = true;
      } else if (!closing) {
        if (!known[k] || (next_close[k] != std::string::npos && next_close[k] < after)) {
          next_close[k] = lower.find("</" + std::string(tag) + ">", after);
          known[k] = true;
        }
        if (next_close[k] != std::string::npos) {
          i = next_close[k] + tag.size() + 3;
          handled = true;
        }
      }
    }
    if (!handled) out += text[i++];
  }
  return out;
}

std::string strip_tag(std::string_view text, int agent_id) {
  AllowList allowed;
  switch (agent_id) {
    case agent_ids::EMAIL:
    case agent_ids::SLACK:
    case agent_ids::DISCORD:
    case agent_ids::WEBHOOK:
      return std::string(text);
    case agent_ids::PUSHOVER:
      allowed = kPushover;
      break;
    case agent_ids::TELEGRAM:
      allowed = kTelegram;
      break;
    default:
      break;
  }
  return restore_fields(sanitise(protect_fields(text), allowed));
}

std::string strip_html(std::string_view html) { return sanitise(html, {}); }

}  // namespace vornix::notify_text
