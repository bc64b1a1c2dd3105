#include "sheet/xml.h"

#include <expat.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstring>

#include "util/allocator.h"

namespace q7::sheet {

namespace {

// Expat's memory through the counted allocator, so the worker's cap sees the parser's buffers too.
constexpr size_t kAlign = 16;

void* counted_malloc(size_t size) {
  void* block = operator_alloc(size, kAlign);
  if (block == nullptr) alloc_failure(size);
  return block;
}

void* counted_realloc(void* block, size_t size) {
  if (block == nullptr) return counted_malloc(size);
  void* fresh = counted_malloc(size);
  std::memcpy(fresh, block, std::min(malloc_usable_size(block), size));
  operator_free(block, kAlign);
  return fresh;
}

void counted_free(void* block) { operator_free(block, kAlign); }

const XML_Memory_Handling_Suite kMemory = {counted_malloc, counted_realloc, counted_free};

std::string_view local_name(const char* name) {
  std::string_view text(name);
  size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

std::string_view prefix_of(const char* name) {
  std::string_view text(name);
  size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : text.substr(0, colon);
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

}  // namespace

void XmlNamespaces::enter(const char** attrs) {
  ++depth_;
  for (; attrs && attrs[0]; attrs += 2) {
    std::string_view name(attrs[0]);
    if (!name.starts_with("xmlns")) continue;
    if (name.size() == 5) {
      bindings_.push_back({"", attrs[1], depth_});
    } else if (name[5] == ':') {
      bindings_.push_back({std::string(name.substr(6)), attrs[1], depth_});
    }
  }
}

void XmlNamespaces::leave() {
  while (!bindings_.empty() && bindings_.back().depth == depth_) bindings_.pop_back();
  if (depth_ > 0) --depth_;
}

std::optional<std::string_view> XmlNamespaces::resolve(std::string_view prefix) const {
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix == prefix) return std::string_view(it->uri);
  }
  if (prefix.empty()) return std::string_view{};
  if (prefix == "xml") return kXmlNamespace;
  return std::nullopt;
}

const char* xml_attr(const char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (local_name(attrs[0]) == name) return attrs[1];
  }
  return nullptr;
}

struct XmlParser::Impl {
  XML_Parser parser = nullptr;
  SaxHandler* handler = nullptr;
  XmlParser* owner = nullptr;
  const char* refusal = nullptr;
  size_t depth = 0;
  XmlNamespaces namespaces;
  bool track_namespaces = false;

  static void on_start(void* data, const char* name, const char** attrs) {
    auto* self = static_cast<Impl*>(data);
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): a view of a string literal, which ends in its zero
    if (++self->depth > kMaxXmlDepth) return self->refuse(kXmlTooDeep.data());
    if (self->track_namespaces) {
      self->namespaces.enter(attrs);
      started(*self->handler, self->namespaces, prefix_of(name));
    }
    self->handler->start(local_name(name), attrs);
  }
  static void on_end(void* data, const char* name) {
    auto* self = static_cast<Impl*>(data);
    --self->depth;
    self->handler->end(local_name(name));
    if (self->track_namespaces) self->namespaces.leave();
  }
  static void on_text(void* data, const char* text, int len) {
    static_cast<Impl*>(data)->handler->text(std::string_view(text, static_cast<size_t>(len)));
  }
  void refuse(const char* why) {
    refusal = why;
    XML_StopParser(parser, XML_FALSE);
  }
  static void on_doctype(void* data, const char*, const char*, const char*, int) {
    static_cast<Impl*>(data)->refuse("a DOCTYPE is not allowed in a workbook");
  }
  static void on_entity(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                        const char*) {
    static_cast<Impl*>(data)->refuse("an entity declaration is not allowed in a workbook");
  }
};

XmlParser::XmlParser(SaxHandler& handler) : impl_(std::make_unique<Impl>()) {
  impl_->parser = XML_ParserCreate_MM(nullptr, &kMemory, nullptr);
  if (impl_->parser == nullptr) alloc_failure(sizeof(XML_Parser));
  impl_->handler = &handler;
  impl_->track_namespaces = handler.wants_namespaces();
  impl_->owner = this;
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, Impl::on_start, Impl::on_end);
  XML_SetCharacterDataHandler(impl_->parser, Impl::on_text);
  XML_SetStartDoctypeDeclHandler(impl_->parser, Impl::on_doctype);
  XML_SetEntityDeclHandler(impl_->parser, Impl::on_entity);
  XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() { XML_ParserFree(impl_->parser); }

void XmlParser::stop() {
  if (stopped_) return;
  stopped_ = true;
  XML_StopParser(impl_->parser, XML_FALSE);
}

std::expected<void, std::string> XmlParser::feed(std::string_view piece, bool last) {
  if (stopped_) return {};
  // Pieces are at most a ZIP read buffer; expat takes an int length.
  while (true) {
    size_t take = std::min<size_t>(piece.size(), 1 << 30);
    bool final_piece = last && take == piece.size();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size is passed beside it
    auto status = XML_Parse(impl_->parser, piece.data(), static_cast<int>(take), final_piece);
    if (impl_->refusal) return std::unexpected(std::string(impl_->refusal));
    if (status == XML_STATUS_ERROR) {
      if (stopped_) return {};
      return std::unexpected(fmt::format("XML error at line {}: {}", XML_GetCurrentLineNumber(impl_->parser),
                                         XML_ErrorString(XML_GetErrorCode(impl_->parser))));
    }
    piece.remove_prefix(take);
    if (piece.empty()) return {};
  }
}

std::expected<void, std::string> parse_xml(std::string_view document, SaxHandler& handler) {
  XmlParser parser(handler);
  return parser.feed(document, true);
}

}  // namespace q7::sheet
