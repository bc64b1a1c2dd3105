// Streaming XML (expat) for the workbook readers. Element names reach the handler without their prefix
// ("x:row" arrives as "row"); a handler that must tell namespaces apart says so and asks for the element's while
// it starts (the declarations are followed only then: a sheet's million cells need none of it). A
// DOCTYPE or an entity declaration is refused: no workbook part has one, and refusing them closes entity expansion.
// Elements nested deeper than `kMaxXmlDepth` are refused too: a real workbook nests a dozen deep, and a crafted one
// millions deep would only grow expat's tag stack. The parser's memory comes from the process allocator.
//
// Threads: one parser per thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sheet {

inline constexpr size_t kMaxXmlDepth = 10000;
/// The refusal of a document nested deeper than `kMaxXmlDepth`; readers keep it at the end of their error.
inline constexpr std::string_view kXmlTooDeep = "elements nested too deeply";

/// The namespace declarations ("xmlns", "xmlns:p") in scope at the element being read. Expat's own namespace
/// processing is not used: it refuses a document with an undeclared prefix, which the readers take as they find it.
class XmlNamespaces {
 public:
  /// At an element's start, with its attributes.
  void enter(const char** attrs);
  /// At its end.
  void leave();
  /// The namespace bound to `prefix`: "" for no prefix and no default namespace, none for an undeclared prefix.
  std::optional<std::string_view> resolve(std::string_view prefix) const;

 private:
  struct Binding {
    std::string prefix, uri;
    size_t depth;
  };
  std::vector<Binding> bindings_;
  size_t depth_ = 0;
};

class SaxHandler {
 public:
  virtual ~SaxHandler() = default;
  /// `attrs` is expat's list: name, value, name, value, ..., null.
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  /// Whether `element_namespace` is asked; read once, when the parser is made.
  virtual bool wants_namespaces() const { return false; }

 protected:
  /// While `start` runs, for a handler that wants namespaces: the namespace of the element being started ("" for
  /// none), none when its prefix is not declared.
  std::optional<std::string_view> element_namespace() const {
    return namespaces_ ? namespaces_->resolve(prefix_) : std::optional<std::string_view>("");
  }

 private:
  friend class XmlParser;
  const XmlNamespaces* namespaces_ = nullptr;
  std::string_view prefix_;
};

/// The value of attribute `name` (prefix ignored), or null.
const char* xml_attr(const char** attrs, std::string_view name);

class XmlParser {
 public:
  explicit XmlParser(SaxHandler& handler);
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
  ~XmlParser();

  /// Parses the next piece; `last` for the final one. Errors name the line: "XML error at line 3: ...".
  std::expected<void, std::string> feed(std::string_view piece, bool last);
  /// Ends parsing from inside a handler; later pieces are ignored and `feed` succeeds.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  struct Impl;
  static void started(SaxHandler& handler, const XmlNamespaces& namespaces, std::string_view prefix) {
    handler.namespaces_ = &namespaces;
    handler.prefix_ = prefix;
  }
  std::unique_ptr<Impl> impl_;
  bool stopped_ = false;
};

/// Parses a whole document.
std::expected<void, std::string> parse_xml(std::string_view document, SaxHandler& handler);

}  // namespace q7::sheet
