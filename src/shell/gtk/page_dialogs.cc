#include "shell/gtk/page_dialogs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace q7 {

using browser::DialogAnswer;
using browser::PageDialog;
using browser::PageDialogKind;

struct PageDialogs::Held {
  PageDialog record;
  WebKitScriptDialog* script = nullptr;         // a reference we hold
  WebKitAuthenticationRequest* auth = nullptr;  // a reference we hold
  WebKitFileChooserRequest* chooser = nullptr;  // a reference we hold
  GtkWidget* shown = nullptr;                   // q7's own dialog for the user, while it is up
  GtkWidget* entry = nullptr;                   // its prompt text or user name
  GtkWidget* secret = nullptr;                  // its password
  bool reported = false;
  bool before_its_load = false;  // the view had no load under way when the sign-in came
};

namespace {

std::string origin_of_address(const char* uri) {
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (origin == nullptr) return "";
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

std::string origin_of_request(WebKitAuthenticationRequest* request) {
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(request)) {
    gchar* text = webkit_security_origin_to_string(origin);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    webkit_security_origin_unref(origin);
    if (!out.empty()) return out;
  }
  const char* host = webkit_authentication_request_get_host(request);
  return host != nullptr ? host : "";
}

}  // namespace

// The view's and the requests' signals, and the user's dialogs' answers.
struct PageDialogSignals {
  static gboolean script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (self->muted_) {
      // Handled at once: an alert closes, a confirm answers Cancel, a prompt answers nothing, and a page
      // asking before it is left lets the user go.
      if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    }
    auto held = std::make_unique<PageDialogs::Held>();
    auto& r = held->record;
    r.kind = type == WEBKIT_SCRIPT_DIALOG_ALERT    ? PageDialogKind::kAlert
             : type == WEBKIT_SCRIPT_DIALOG_PROMPT ? PageDialogKind::kPrompt
                                                   : PageDialogKind::kConfirm;
    const char* message = webkit_script_dialog_get_message(dialog);
    r.message = message != nullptr ? message : "";
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && r.message.empty()) {
      r.message = "Leave this page? Changes you made may not be saved.";
    }
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
      r.default_text = text != nullptr ? text : "";
    }
    r.origin = origin_of_address(webkit_web_view_get_uri(view));
    held->script = webkit_script_dialog_ref(dialog);
    self->hold(std::move(held));
    return TRUE;
  }

  static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    auto held = std::make_unique<PageDialogs::Held>();
    auto& r = held->record;
    r.kind = PageDialogKind::kAuth;
    const char* realm = webkit_authentication_request_get_realm(request);
    r.message = realm != nullptr ? realm : "";
    r.origin = origin_of_request(request);
    r.retry = webkit_authentication_request_is_retry(request) != FALSE;
    held->before_its_load = !self->loading_;
    held->auth = WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(request));
    g_signal_connect(request, "cancelled", G_CALLBACK(auth_cancelled), self);
    self->hold(std::move(held));
    return TRUE;
  }

  static void auth_cancelled(WebKitAuthenticationRequest* request, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    for (auto& held : self->held_) {
      if (held->auth != request) continue;
      if (held->before_its_load && !self->loading_) self->withdrawn_early_ = true;
      return self->forget(held.get(), true);
    }
  }

  static gboolean file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    // A page has one chooser open at most: WebKit drops the earlier request when a new one opens, so an answer
    // to it would go nowhere.
    for (auto& held : self->held_) {
      if (held->chooser != nullptr) {
        self->forget(held.get(), true);
        break;
      }
    }
    auto held = std::make_unique<PageDialogs::Held>();
    auto& r = held->record;
    r.kind = PageDialogKind::kFile;
    if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request)) {
      for (; *types != nullptr; ++types) r.accept.emplace_back(*types);
    }
    r.multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    r.origin = origin_of_address(webkit_web_view_get_uri(view));
    held->chooser = WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request));
    self->hold(std::move(held));
    return TRUE;
  }

  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->loading_ = true;
        if (std::exchange(self->withdrawn_early_, false) && self->loads_again_ < 3) {
          const char* uri = webkit_web_view_get_uri(view);
          if (uri != nullptr && *uri != '\0') self->load_again_ = uri;
        }
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->muted_ = false;
        self->shown_count_ = 0;
        self->loads_again_ = 0;
        self->load_again_.reset();  // the page came after all
        break;
      case WEBKIT_LOAD_FINISHED:
        self->loading_ = false;
        if (self->load_again_ && self->load_again_source_ == 0) {
          // Not from inside the view's own signal: the load goes once the view has finished this one.
          self->load_again_source_ = g_idle_add(load_again, self);
        }
        break;
      default:
        break;
    }
  }

  static gboolean load_again(gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    self->load_again_source_ = 0;
    if (auto uri = std::exchange(self->load_again_, std::nullopt); uri && self->view_ != nullptr) {
      ++self->loads_again_;
      webkit_web_view_load_uri(self->view_, uri->c_str());
    }
    return G_SOURCE_REMOVE;
  }

  static void view_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    self->release_all();
    self->view_ = nullptr;
    self->load_again_.reset();
  }

  static void user_response(GtkDialog* dialog, gint response, gpointer data) {
    static_cast<PageDialogs*>(data)->answer_from_user(GTK_WIDGET(dialog), response);
  }

  static void shown_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<PageDialogs*>(data);
    for (auto& held : self->held_) {
      if (held->shown == widget) held->shown = nullptr;
    }
  }
};

PageDialogs::PageDialogs(WebKitWebView* view, Reports reports, std::shared_ptr<uint64_t> next_id, bool show_user,
                         bool report_when_gone)
    : view_(view),
      reports_(std::move(reports)),
      next_id_(std::move(next_id)),
      show_user_(show_user),
      report_when_gone_(report_when_gone) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(PageDialogSignals::script_dialog), this);
  g_signal_connect(view, "authenticate", G_CALLBACK(PageDialogSignals::authenticate), this);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(PageDialogSignals::file_chooser), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(PageDialogSignals::load_changed), this);
  g_signal_connect(view, "destroy", G_CALLBACK(PageDialogSignals::view_destroyed), this);
}

PageDialogs::~PageDialogs() {
  if (load_again_source_ != 0) g_source_remove(load_again_source_);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  release_all();
}

void PageDialogs::hold(std::unique_ptr<Held> held) {
  held->record.id = ++*next_id_;
  held->record.count = ++shown_count_;
  held_.push_back(std::move(held));
  show_front();
}

void PageDialogs::show_front() {
  if (held_.empty() || held_.front()->reported) return;
  auto& front = *held_.front();
  front.reported = true;
  if (show_user_) show_to_user(front);
  if (reports_.opened) reports_.opened(front.record);
}

bool PageDialogs::holds(uint64_t id) const {
  return std::ranges::any_of(held_, [id](const auto& held) { return held->reported && held->record.id == id; });
}

std::expected<void, std::string> PageDialogs::answer(std::string_view tab, uint64_t id, const DialogAnswer& answer) {
  auto it = std::ranges::find_if(held_, [id](const auto& held) { return held->reported && held->record.id == id; });
  if (it == held_.end()) {
    return std::unexpected("that dialog is no longer open in tab " + std::string(tab) +
                           " (browser.tabs shows the current one)");
  }
  settle(**it, answer);
  forget(it->get(), true);
  return {};
}

void PageDialogs::settle(Held& held, const DialogAnswer& answer) {
  if (held.script != nullptr) {
    switch (webkit_script_dialog_get_dialog_type(held.script)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(held.script, answer.accept ? TRUE : FALSE);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Left unset, the page's prompt() answers null: the Cancel button.
        if (answer.accept) {
          auto text = answer.text.value_or(held.record.default_text.value_or(""));
          webkit_script_dialog_prompt_set_text(held.script, text.c_str());
        }
        break;
      default:
        break;
    }
    if (answer.mute) muted_ = true;
  } else if (held.auth != nullptr) {
    g_signal_handlers_disconnect_by_data(held.auth, this);
    if (answer.accept) {
      WebKitCredential* credential =
          webkit_credential_new(answer.username.value_or("").c_str(), answer.password.value_or("").c_str(),
                                WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
      webkit_authentication_request_authenticate(held.auth, credential);
      webkit_credential_free(credential);
    } else {
      webkit_authentication_request_cancel(held.auth);
    }
  } else if (held.chooser != nullptr) {
    const auto files = answer.files.value_or(std::vector<std::string>{});
    if (answer.accept && !files.empty()) {
      std::vector<const gchar*> paths;
      for (const auto& file : files) paths.push_back(file.c_str());
      paths.push_back(nullptr);
      webkit_file_chooser_request_select_files(held.chooser, paths.data());
    } else {
      webkit_file_chooser_request_cancel(held.chooser);
    }
  }
}

// Lets go of the entry (its request was answered or went away) and reports the next one.
void PageDialogs::forget(Held* held, bool report) {
  auto it = std::ranges::find_if(held_, [held](const auto& h) { return h.get() == held; });
  if (it == held_.end()) return;
  auto owned = std::move(*it);
  held_.erase(it);
  if (owned->shown != nullptr) {
    g_signal_handlers_disconnect_by_data(owned->shown, this);
    gtk_widget_destroy(owned->shown);
  }
  if (owned->script != nullptr) {
    webkit_script_dialog_close(owned->script);
    webkit_script_dialog_unref(owned->script);
  }
  if (owned->auth != nullptr) {
    g_signal_handlers_disconnect_by_data(owned->auth, this);
    g_object_unref(owned->auth);
  }
  if (owned->chooser != nullptr) g_object_unref(owned->chooser);
  if (!report) return;
  if (owned->reported && reports_.closed) reports_.closed(owned->record.id);
  show_front();
}

void PageDialogs::release_all() {
  std::optional<uint64_t> open;
  if (report_when_gone_ && !held_.empty() && held_.front()->reported) open = held_.front()->record.id;
  while (!held_.empty()) {
    auto& front = *held_.front();
    // What nobody answered is cancelled: the page's dialog returns as if the user pressed Cancel.
    if (front.auth != nullptr) {
      g_signal_handlers_disconnect_by_data(front.auth, this);
      webkit_authentication_request_cancel(front.auth);
    }
    if (front.chooser != nullptr) webkit_file_chooser_request_cancel(front.chooser);
    forget(&front, false);
  }
  if (open && reports_.closed) reports_.closed(*open);
}

void PageDialogs::show_to_user(Held& held) {
  GtkWidget* top = view_ != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view_)) : nullptr;
  GtkWindow* parent = top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  const auto& r = held.record;
  GtkWidget* dialog = nullptr;
  if (r.kind == PageDialogKind::kFile) {
    dialog = gtk_file_chooser_dialog_new("Choose a file for the page", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                         GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), r.multiple ? TRUE : FALSE);
  } else {
    const bool sign_in = r.kind == PageDialogKind::kAuth;
    dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                    sign_in ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                    sign_in ? (r.origin + " asks you to sign in").c_str() : r.origin.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", r.message.c_str());
    if (r.kind != PageDialogKind::kAlert) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), sign_in ? "_Sign in" : "_OK", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    if (r.kind == PageDialogKind::kPrompt || sign_in) {
      held.entry = gtk_entry_new();
      gtk_entry_set_activates_default(GTK_ENTRY(held.entry), TRUE);
      if (r.default_text) gtk_entry_set_text(GTK_ENTRY(held.entry), r.default_text->c_str());
      if (sign_in) gtk_entry_set_placeholder_text(GTK_ENTRY(held.entry), "User name");
      gtk_container_add(GTK_CONTAINER(area), held.entry);
    }
    if (sign_in) {
      held.secret = gtk_entry_new();
      gtk_entry_set_visibility(GTK_ENTRY(held.secret), FALSE);
      gtk_entry_set_input_purpose(GTK_ENTRY(held.secret), GTK_INPUT_PURPOSE_PASSWORD);
      gtk_entry_set_placeholder_text(GTK_ENTRY(held.secret), "Password");
      gtk_entry_set_activates_default(GTK_ENTRY(held.secret), TRUE);
      gtk_container_add(GTK_CONTAINER(area), held.secret);
    }
  }
  held.shown = dialog;
  g_signal_connect(dialog, "response", G_CALLBACK(PageDialogSignals::user_response), this);
  g_signal_connect(dialog, "destroy", G_CALLBACK(PageDialogSignals::shown_destroyed), this);
  gtk_widget_show_all(dialog);
}

void PageDialogs::answer_from_user(GtkWidget* shown, int response) {
  auto it = std::ranges::find_if(held_, [shown](const auto& held) { return held->shown == shown; });
  if (it == held_.end()) return;
  auto& held = **it;
  DialogAnswer answer{.accept = response == GTK_RESPONSE_ACCEPT};
  if (answer.accept && held.entry != nullptr) {
    std::string text = gtk_entry_get_text(GTK_ENTRY(held.entry));
    if (held.record.kind == PageDialogKind::kAuth) {
      answer.username = std::move(text);
    } else {
      answer.text = std::move(text);
    }
  }
  if (answer.accept && held.secret != nullptr) answer.password = gtk_entry_get_text(GTK_ENTRY(held.secret));
  if (answer.accept && held.chooser != nullptr) {
    std::vector<std::string> files;
    GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(shown));
    for (GSList* item = chosen; item != nullptr; item = item->next) {
      files.emplace_back(static_cast<const char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(chosen);
    answer.files = std::move(files);
  }
  settle(held, answer);
  forget(&held, true);
}

namespace {

// The picker's one answer: given when the user responds, else (none) when the chooser is destroyed.
struct ColorPick {
  std::function<void(std::optional<std::string>)> done;
  void give(std::optional<std::string> colour) {
    if (!done) return;
    auto call = std::move(done);
    done = nullptr;
    call(std::move(colour));
  }
};

void color_pick_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<ColorPick*>(data);
  if (response == GTK_RESPONSE_OK) {
    GdkRGBA colour{};
    gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog), &colour);
    pick->give(color_hex(colour));
  } else {
    pick->give(std::nullopt);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void color_pick_free(gpointer data) {
  auto* pick = static_cast<ColorPick*>(data);
  pick->give(std::nullopt);
  delete pick;  // NOLINT(cppcoreguidelines-owning-memory): owned by the dialog's data since its creation
}

}  // namespace

std::string color_hex(const GdkRGBA& colour) {
  auto channel = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(colour.red), channel(colour.green), channel(colour.blue));
  return text;
}

void show_color_picker(GtkWindow* parent, std::function<void(std::optional<std::string>)> done) {
  GtkWidget* dialog = gtk_color_chooser_dialog_new("Pick a colour", parent);
  gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(dialog), FALSE);
  auto pick = std::make_unique<ColorPick>();
  pick->done = std::move(done);
  auto* raw = pick.release();
  g_object_set_data_full(G_OBJECT(dialog), "q7-color-pick", raw, color_pick_free);
  g_signal_connect(dialog, "response", G_CALLBACK(color_pick_response), raw);
  gtk_widget_show_all(dialog);
}

}  // namespace q7
