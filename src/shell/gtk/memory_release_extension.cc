// The engine collects the page's garbage as the page allocates, young garbage first: an editor, terminal or tab
// that was closed has lived long enough to be old, so it waits, with the native memory of its elements, for a full
// collection that a page left idle may not see for a long time. The interface says when it has closed views, and
// the collection runs then.
#include "memory_release_extension.h"

#include <JavaScriptCore/JavaScript.h>

#include <string_view>

// A full collection now. The engine exports it beside its public call, which only hints that one would pay off
// (and here starts none); where it is missing, the hint is what the page gets.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context) __attribute__((weak));

namespace {

constexpr std::string_view kInterfacePrefix = "q7app://app/";

void release_memory(gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (page == nullptr) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The engine's collection calls take the context in its C form only.
  JSGlobalContextRef context = webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
  if (context != nullptr && JSSynchronousGarbageCollectForDebugging != nullptr) {
    JSSynchronousGarbageCollectForDebugging(context);
  } else if (context != nullptr) {
    JSGarbageCollect(context);
  }
  g_object_unref(page);
}

void drop_page_ref(gpointer data) {
  auto* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

}  // namespace

void offer_memory_release(WebKitWebPage* page, WebKitFrame* frame) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!webkit_frame_is_main_frame(frame) || uri == nullptr || !std::string_view(uri).starts_with(kInterfacePrefix)) {
    return;
  }
  JSCContext* context = webkit_frame_get_js_context(frame);
  if (context == nullptr) return;
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, page);
  JSCValue* function = jsc_value_new_function(context, "__q7_release_memory", G_CALLBACK(release_memory), ref,
                                              drop_page_ref, G_TYPE_NONE, 0);
  jsc_context_set_value(context, "__q7_release_memory", function);
  g_object_unref(function);
  g_object_unref(context);
}
