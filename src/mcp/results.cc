// Tool results: the answer's text first, then the images and PDFs moved out of it as their own content blocks.
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

// Images and PDFs share this cap; payloads found after the eighth stay in the answer as they are.
constexpr size_t kMaxAttachments = 8;
constexpr unsigned kMaxDepth = 4;

bool has_payload(const Json& object) {
  auto data = object.find("data");
  return data != object.end() && data->is_string() && !data->get_ref<const std::string&>().empty();
}

const std::string* mime_type_of(const Json& object) {
  auto it = object.find("mimeType");
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

Json tool_text_result(std::string text, bool is_error) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(block)});
  result["isError"] = is_error;
  return result;
}

// Walks the answer depth first and changes it in place: data moves into `blocks` and a short note
// takes its place. The answer itself is depth 0, each array or object level adds one, and levels
// past 4 are not looked into.
void extract_attachments(Json& value, std::vector<Json>& blocks, unsigned depth) {
  if (depth > kMaxDepth || blocks.size() >= kMaxAttachments) return;
  if (value.is_array()) {
    for (auto& element : value) extract_attachments(element, blocks, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  const std::string* mime = mime_type_of(value);
  if (mime != nullptr && has_payload(value)) {
    if (mime->size() >= 6 && mime->starts_with("image/")) {
      Json block = Json::object();
      block["type"] = "image";
      block["data"] = std::move(value["data"]);
      block["mimeType"] = *mime;
      blocks.push_back(std::move(block));
      value["data"] = "(image " + std::to_string(blocks.size()) + " attached to this result)";
      return;
    }
    if (*mime == "application/pdf") {
      std::string number = std::to_string(blocks.size() + 1);
      Json resource = Json::object();
      resource["uri"] = "q7://pdf/" + number;
      resource["mimeType"] = "application/pdf";
      resource["blob"] = std::move(value["data"]);
      blocks.push_back(Json{{"type", "resource"}, {"resource", std::move(resource)}});
      value["data"] = "(PDF attached to this result as resource " + number + ")";
      return;
    }
  }
  for (auto& member : value) extract_attachments(member, blocks, depth + 1);
}

Json tool_action_result(Json answer) { return tool_action_result(std::move(answer), StructuredForm::kNone); }

Json tool_action_result(Json answer, StructuredForm form) {
  std::vector<Json> blocks;
  // Must run before the answer is turned into text, or the payloads would land in it. The text in
  // turn is made before `answer` is moved into structuredContent, which therefore holds the notes
  // as well.
  extract_attachments(answer, blocks, 0);
  Json result = tool_text_result(result_to_text(answer), false);
  for (auto& block : blocks) result["content"].push_back(std::move(block));
  // Wrapping takes an answer of any type, so 3 becomes {"result": 3}; kAsIs adds nothing when the
  // answer is not an object.
  if (form == StructuredForm::kWrapped) {
    result["structuredContent"] = Json{{"result", std::move(answer)}};
  } else if (form == StructuredForm::kAsIs && answer.is_object()) {
    result["structuredContent"] = std::move(answer);
  }
  return result;
}

}  // namespace q7::mcp
