// The engine collects the page's garbage as the page allocates, young garbage first: an editor, terminal or tab
// that was closed has lived long enough to be old, so it waits, with the native memory of its elements, for a full
// collection that a page left idle may not see for a long time. The interface says when it has closed views, and
// the collection runs then. Most of what stays after it is code the engine compiled for those views (the editor's
// and terminal's libraries, optimised as they ran): that is dropped first, and what the remaining interface runs
// again is compiled again as it runs.
#include "memory_release_extension.h"

#include <JavaScriptCore/JavaScript.h>

#include <string_view>

// A full collection now. The engine exports it beside its public call, which only hints that one would pay off
// (and here starts none); where it is missing, the hint is what the page gets.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef context) __attribute__((weak));

// Drops the compiled code of every function of the engine: JSC::VM::deleteAllCode(DeleteAllCodeEffort), which the
// engine exports for WebKit's own use under memory pressure, not a public call. The VM is what the context's group
// stands for; effort 1 is DeleteAllCodeIfNotCollecting. Where it is missing, the code stays.
extern "C" void q7_engine_delete_all_code(void* vm,
                                          int effort) __asm__("_ZN3JSC2VM13deleteAllCodeENS_19DeleteAllCodeEffortE")
    __attribute__((weak));

// What the engine does under memory pressure: WTF::MemoryPressureHandler::singleton().releaseMemory(Critical::Yes,
// Synchronous::Yes). The web process's handler empties the engine's caches (fonts, glyphs, styles, decoded
// resources), drops compiled code, collects, and hands the allocators' free pages back to the system. Exported for
// WebKit's own use, not a public call; both enums are one byte. Where either is missing, the collection alone runs.
extern "C" void* q7_engine_pressure_handler() __asm__("_ZN3WTF21MemoryPressureHandler9singletonEv")
    __attribute__((weak));
extern "C" void q7_engine_release_memory(void* handler, bool critical, bool synchronous) __asm__(
    "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE") __attribute__((weak));

namespace {

constexpr std::string_view kInterfacePrefix = "q7app://app/";

// The page's main-frame context (not a new reference), or null.
JSGlobalContextRef context_of(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The engine's collection and code calls take the context in its C form only.
  return webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
#pragma GCC diagnostic pop
}

void collect_now(JSGlobalContextRef context) {
  if (JSSynchronousGarbageCollectForDebugging != nullptr) {
    JSSynchronousGarbageCollectForDebugging(context);
  } else {
    JSGarbageCollect(context);
  }
}

GWeakRef* weak_page(WebKitWebPage* page) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, page);
  return ref;
}

void drop_page_ref(gpointer data);

bool engine_pressure_release_available() {
  return q7_engine_pressure_handler != nullptr && q7_engine_release_memory != nullptr;
}

// Out of the page's script: the pressure release collects synchronously, which a running script forbids.
gboolean release_when_idle(gpointer) {
  q7_engine_release_memory(q7_engine_pressure_handler(), true, true);
  return G_SOURCE_REMOVE;
}

gboolean collect_when_idle(gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (page == nullptr) return G_SOURCE_REMOVE;
  if (JSGlobalContextRef context = context_of(page)) collect_now(context);
  g_object_unref(page);
  return G_SOURCE_REMOVE;
}

void release_memory(gpointer data) {
  if (engine_pressure_release_available()) {
    // It drops the compiled code itself, as it collects.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, release_when_idle, nullptr, nullptr);
    return;
  }
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (page == nullptr) return;
  JSGlobalContextRef context = context_of(page);
  if (context != nullptr && q7_engine_delete_all_code != nullptr) {
    // Called from the page's script, so the engine's lock is held; the engine drops the code once that script has
    // returned, and the collection after it frees what the code held.
    q7_engine_delete_all_code(const_cast<OpaqueJSContextGroup*>(JSContextGetGroup(context)), 1);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, collect_when_idle, weak_page(page), drop_page_ref);
  } else if (context != nullptr) {
    collect_now(context);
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
  JSCValue* function = jsc_value_new_function(context, "__q7_release_memory", G_CALLBACK(release_memory),
                                              weak_page(page), drop_page_ref, G_TYPE_NONE, 0);
  jsc_context_set_value(context, "__q7_release_memory", function);
  g_object_unref(function);
  g_object_unref(context);
}
