// The recently-added newsletter: what was added to the chosen libraries of
// the media server during the newsletter window, grouped by media type, with
// image links for the mail (self-hosted hashes or hosted addresses).
//
// Thread safety: as Newsletter (one object, one thread).
#pragma once

#include <memory>
#include <string>

#include "vornix/notify/newsletter.h"

namespace vornix {

class RecentlyAdded : public Newsletter {
 public:
  static std::unique_ptr<RecentlyAdded> create(NewsletterArgs args = {});

  std::string NAME() const override { return "Recently Added"; }
  // The base's settings and `incl_libraries`, an empty list.
  Json _DEFAULT_CONFIG() const override;
  std::string _DEFAULT_SUBJECT() const override { return "Recently Added to {server_name}! ({end_date})"; }
  std::string _DEFAULT_BODY() const override { return "View the newsletter here: {newsletter_url}"; }
  std::string _DEFAULT_MESSAGE() const override { return ""; }
  std::string _TEMPLATE() const override { return "recently_added.html"; }

  // data() = {recently_added: {media type: [entries]}}, a key for each media
  // type of the included libraries; {recently_added: {}} (a warning) without
  // any. Media server failures give empty lists.
  Json retrieve_data() override;
  bool _has_data() const override;
  // The base's parameters and newsletter_libraries, pms_identifier,
  // pms_web_url.
  NotifyParameters build_params() override;
  // The library selector: one selectize option of the grouped sections.
  Json _return_config_options() override;

  // The items of one media type ("movie", "show", "artist", "other_video")
  // added inside the window to the included libraries.
  Json _get_recently_added(const std::string& media_type);
  // Every stored section as {section_id, section_name, section_type, agent,
  // media_type}, media_type "other_video" for a movie section without a
  // metadata agent; [] when the sections cannot be read.
  Json _get_sections();
  // {group name: [{value, text}]}: "Movie Libraries", "TV Show Libraries",
  // "Music Libraries", "Other Video Libraries", in that order and only those
  // with sections; photo sections left out.
  Json _get_sections_options();

 private:
  RecentlyAdded() = default;
  bool included(const Json& section_id) const;
  void add_image_links(Json& entry, bool album, const std::string& service) const;
};

}  // namespace vornix
