/*
 * Produces the subject, body or script arguments of one send. Subject and body templates replace
 * the action's default texts when they are strings, then are stripped of foreign media blocks and
 * unsupported HTML and trimmed, all before any field is filled. From there the agent decides the
 * path: arguments, JSON texts or ordinary texts, each formatted through `str_format`. Each path
 * catches formatting failures, logs them and puts something in their place: no arguments, an empty
 * JSON text or the action's default text.
 */
#include "vornix/notify/notify_text.h"

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text_internal.h"

namespace vornix::notify_text {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string trim(std::string_view text) {
  auto start = text.find_first_not_of(kBlanks);
  // A text of blanks alone has no first character to keep; without this return the substring below
  // would start at npos and throw.
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlanks);
  return std::string(text.substr(start, end - start + 1));
}

std::string clean(std::string_view text, const NotifyParameters& parameters, int agent_id) {
  std::string media_type;
  // Where the map answers nullptr for a missing media type, the type stays empty and every media
  // block is dropped.
  if (const auto* v = parameters.find("media_type")) media_type = notify_value_text(*v);
  return trim(strip_tag(remove_media_blocks(text, media_type), agent_id));
}

// The default text formatted by the plain standard formatter. It never
// fails: a name the event lacks shows as "{name}", and a text that still
// cannot be formatted stands as written.
std::string format_fallback(std::string_view text, const NotifyParameters& parameters) {
  try {
    // The pattern renders an unknown name in braces: "{{" and "}}" give single braces and {0} is
    // the name, so an unknown `title` shows as {title}.
    return CustomFormatter("{{{0}}}", FormatOptions{false, false}).format(text, parameters);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

// Invalid UTF-8 in a parameter value is replaced; the default handler of `dump` would throw on it.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One JSON text of the Webhook or MQTT agent: parsed, every string (keys too)
// formatted, written back. Empty on any failure, which is logged.
std::string format_json_text(const std::string& text, const NotifyParameters& parameters, std::string_view word,
                             std::string_view part) {
  if (text.empty()) return {};
  std::string why;
  std::optional<Json> read = json::parse(text, &why);
  if (!read) {
    logger::error(
        fmt::format("Kestrune NotificationHandler :: Unable to parse custom {} json {} data: {}. Using fallback.", word,
                    part, why));
    return {};
  }
  Json parsed = std::move(*read);
  try {
    // Fields are filled in the parsed strings, not in the raw text, so a value holding quotes or
    // line breaks is escaped by `dump` and cannot break the JSON around it.
    return dump(traverse_map(parsed, [&parameters](const Json& v) { return str_format(v, parameters); }));
  } catch (const LookupError& e) {
    // This handler has to stand before the std::exception one, which would catch a LookupError too
    // and lose the field name.
    logger::error(
        fmt::format("Kestrune NotificationHandler :: Unable to parse parameter {} in {} {} data. Using fallback.",
                    e.field(), word, part));
  } catch (const std::exception& e) {
    logger::exception(
        fmt::format("Kestrune NotificationHandler :: Unable to parse custom {} {} data: {}. Using fallback.", word,
                    part, e.what()));
  }
  return {};
}

// One text of an ordinary agent; on failure (logged) the default text.
std::string format_or_fallback(const std::string& text, std::string_view fallback, const NotifyParameters& parameters,
                               std::string_view part) {
  try {
    return str_format(text, parameters);
  } catch (const LookupError& e) {
    logger::error(
        fmt::format("Kestrune NotificationHandler :: Unable to parse parameter {} in notification {}. Using fallback.",
                    e.field(), part));
  } catch (const std::exception& e) {
    logger::exception(fmt::format(
        "Kestrune NotificationHandler :: Unable to parse custom notification {}: {}. Using fallback.", part, e.what()));
  }
  return format_fallback(fallback, parameters);
}

}  // namespace

NotifyText build_notify_text(const Json& subject, const Json& body, std::string_view notify_action,
                             const NotifyParameters& parameters, int agent_id, bool test, bool as_json) {
  std::string default_subject, default_body;
  // The script agent gets no default text, so a template that is not a string leaves an empty text
  // to clean.
  if (agent_id != agent_ids::SCRIPTS) {
    if (const auto* action = notifiers::find_action(notify_action)) {
      default_subject = action->default_subject;
      default_body = action->default_body;
    }
  }

  std::string subject_text = default_subject, body_text = default_body;
  if (subject.is_string())
    subject_text = subject.get<std::string>();
  else
    logger::error("Kestrune NotificationHandler :: Invalid subject text. Using fallback.");
  if (body.is_string())
    body_text = body.get<std::string>();
  else
    logger::error("Kestrune NotificationHandler :: Invalid body text. Using fallback.");

  NotifyText out;
  out.subject = clean(subject_text, parameters, agent_id);
  out.body = clean(body_text, parameters, agent_id);
  if (test) return out;

  if (agent_id == agent_ids::SCRIPTS) {
    // The quoting of the template decides the arguments, before any field is
    // filled, so a value with blanks stays one argument.
    try {
      for (const auto& arg : helpers::split_args(Json(out.subject)))
        out.script_args.push_back(str_format(arg, parameters));
    } catch (const LookupError& e) {
      logger::error(fmt::format(
          "Kestrune NotificationHandler :: Unable to parse parameter {} in script argument. Using fallback.",
          e.field()));
      // Arguments formatted before the failure are dropped too, so the script gets the full list
      // or none.
      out.script_args.clear();
    } catch (const std::exception& e) {
      logger::exception(fmt::format(
          "Kestrune NotificationHandler :: Unable to parse custom script arguments: {}. Using fallback.", e.what()));
      out.script_args.clear();
    }
    return out;
  }

  if (agent_id == agent_ids::WEBHOOK || as_json) {
    std::string_view word = agent_id == agent_ids::MQTT ? "MQTT" : "webhook";
    out.subject = format_json_text(out.subject, parameters, word, "header");
    out.body = format_json_text(out.body, parameters, "webhook", "body");
    return out;
  }

  out.subject = format_or_fallback(out.subject, default_subject, parameters, "subject");
  out.body = format_or_fallback(out.body, default_body, parameters, "body");
  return out;
}

}  // namespace vornix::notify_text
