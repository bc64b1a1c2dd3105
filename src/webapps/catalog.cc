#include "webapps/catalog.h"

#include "util/text.h"

namespace q7::webapps {
namespace {

CatalogEntry catalog_entry(std::string id, std::string name, std::string start, std::string scope, std::string color,
                           std::string category) {
  return {std::move(id), std::move(name), std::move(start), std::move(scope), std::move(color), std::move(category), {},
          std::nullopt,  std::nullopt};
}

CatalogEntry with_site_field(CatalogEntry entry, std::string label, std::string hint) {
  entry.siteLabel = std::move(label);
  entry.siteHint = std::move(hint);
  return entry;
}

CatalogEntry with_extra_scopes(CatalogEntry entry, std::vector<std::string> scopes) {
  entry.extraScopes = std::move(scopes);
  return entry;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::vector<CatalogEntry> webapp_catalog() {
  const std::vector<std::string> cloud = {"https://*.cloud.microsoft/"};
  return {
      catalog_entry("linear", "Linear", "https://linear.app/", "https://linear.app/", "#5e6ad2", "Work"),
      with_site_field(catalog_entry("jira", "Jira", "https://{site}.atlassian.net/jira",
                                    "https://{site}.atlassian.net/", "#0c66e4", "Work"),
                      "Atlassian site", "your-team"),
      with_site_field(catalog_entry("confluence", "Confluence", "https://{site}.atlassian.net/wiki",
                                    "https://{site}.atlassian.net/", "#1868db", "Work"),
                      "Atlassian site", "your-team"),
      with_extra_scopes(
          catalog_entry("notion", "Notion", "https://www.notion.so/", "https://www.notion.so/", "#191919", "Work"),
          {"https://www.notion.com/", "https://app.notion.com/"}),
      catalog_entry("github", "GitHub", "https://github.com/", "https://github.com/", "#1f2328", "Code"),
      catalog_entry("gitlab", "GitLab", "https://gitlab.com/dashboard/projects", "https://gitlab.com/", "#fc6d26",
                    "Code"),
      catalog_entry("figma", "Figma", "https://www.figma.com/files", "https://www.figma.com/", "#a259ff", "Design"),
      catalog_entry("slack", "Slack", "https://app.slack.com/client", "https://app.slack.com/", "#4a154b", "Chat"),
      with_extra_scopes(catalog_entry("teams", "Microsoft Teams", "https://teams.microsoft.com/v2/",
                                      "https://teams.microsoft.com/", "#5b5fc7", "Chat"),
                        {"https://teams.cloud.microsoft/", cloud[0]}),
      catalog_entry("discord", "Discord", "https://discord.com/app", "https://discord.com/", "#5865f2", "Chat"),
      catalog_entry("whatsapp", "WhatsApp", "https://web.whatsapp.com/", "https://web.whatsapp.com/", "#25d366",
                    "Chat"),
      catalog_entry("gmail", "Gmail", "https://mail.google.com/mail/", "https://mail.google.com/", "#ea4335",
                    "Mail & calendar"),
      catalog_entry("gcal", "Google Calendar", "https://calendar.google.com/calendar/", "https://calendar.google.com/",
                    "#1a73e8", "Mail & calendar"),
      with_extra_scopes(catalog_entry("outlook", "Outlook", "https://outlook.office.com/mail/",
                                      "https://outlook.office.com/", "#0078d4", "Mail & calendar"),
                        {"https://outlook.cloud.microsoft/", cloud[0], "https://outlook.office365.com/"}),
      catalog_entry("chatgpt", "ChatGPT", "https://chatgpt.com/", "https://chatgpt.com/", "#10a37f", "AI"),
      catalog_entry("claude", "Claude", "https://claude.ai/", "https://claude.ai/", "#d97757", "AI"),
      with_extra_scopes(with_site_field(catalog_entry("sentry", "Sentry", "https://{org}.sentry.io/issues/",
                                                      "https://{org}.sentry.io/", "#362d59", "Code"),
                                        "Sentry organization", "your-org"),
                        {"https://sentry.io/auth/"}),
      catalog_entry("vercel", "Vercel", "https://vercel.com/", "https://vercel.com/", "#000000", "Code"),
      catalog_entry("todoist", "Todoist", "https://app.todoist.com/app/", "https://app.todoist.com/", "#e44332",
                    "Work"),
  };
}

std::optional<CatalogEntry> find_catalog_entry(std::string_view id) {
  for (auto& entry : webapp_catalog()) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

Json web_app_catalog_to_value(const std::vector<CatalogEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    Json one{{"id", e.id},       {"name", e.name},   {"startUrl", e.startUrl},
             {"scope", e.scope}, {"color", e.color}, {"category", e.category}};
    if (!e.extraScopes.empty()) one["extraScopes"] = e.extraScopes;
    if (e.siteLabel) one["siteLabel"] = *e.siteLabel;
    if (e.siteHint) one["siteHint"] = *e.siteHint;
    out.push_back(std::move(one));
  }
  return out;
}

std::expected<std::string, std::string> fill_site_template(std::string_view templ,
                                                           const std::optional<std::string>& site) {
  std::string out(templ);
  if (out.find("{site}") == std::string::npos && out.find("{org}") == std::string::npos) return out;
  std::string name(trim_ascii_space(site.value_or("")));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  std::string_view rest = name;
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  while (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find_first_of("./"));
  bool ok = !rest.empty() && rest.size() <= 63 && !rest.starts_with('-') && !rest.ends_with('-') &&
            std::ranges::all_of(rest, is_label_char);
  if (!ok) return std::unexpected("enter the site name (letters, digits and dashes)");
  replace_all(out, "{site}", rest);
  replace_all(out, "{org}", rest);
  return out;
}

}  // namespace q7::webapps
