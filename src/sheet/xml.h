// Streaming XML (expat) for the workbook readers. Element names reach the handler without their prefix
// ("x:row" arrives as "row"). A DOCTYPE or an entity declaration is refused: no workbook part has one, and
// refusing them closes entity expansion. Elements nested deeper than `kMaxXmlDepth` are refused too: a real
// workbook nests a dozen deep, and a crafted one millions deep would only grow expat's tag stack. The parser's
// memory comes from the process allocator.
//
// Threads: one parser per thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace q7::sheet {

inline constexpr size_t kMaxXmlDepth = 10000;
/// The refusal of a document nested deeper than `kMaxXmlDepth`; readers keep it at the end of their error.
inline constexpr std::string_view kXmlTooDeep = "elements nested too deeply";

class SaxHandler {
 public:
  virtual ~SaxHandler() = default;
  /// `attrs` is expat's list: name, value, name, value, ..., null.
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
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
  std::unique_ptr<Impl> impl_;
  bool stopped_ = false;
};

/// Parses a whole document.
std::expected<void, std::string> parse_xml(std::string_view document, SaxHandler& handler);

}  // namespace q7::sheet
