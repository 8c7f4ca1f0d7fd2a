#include "remote/panos/xml.h"

#include <expat.h>

#include <memory>

#include "remote/session.h"

namespace corvane::remote::panos {
namespace {

constexpr size_t kMaxDepth = 64;

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XMLNode*> open;  // the root first
  XMLNode root;
  bool has_root = false;
  std::string refused;
};

void Refuse(Builder* b, std::string why) {
  if (b->refused.empty()) b->refused = std::move(why);
  XML_StopParser(b->parser, XML_FALSE);
}

void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* b = static_cast<Builder*>(user);
  if (b->open.size() >= kMaxDepth) return Refuse(b, "the XML is nested too deeply");
  XMLNode* node;
  if (b->open.empty()) {
    node = &b->root;
    b->has_root = true;
  } else {
    b->open.back()->children.emplace_back();
    node = &b->open.back()->children.back();
  }
  node->name = name;
  for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    node->attributes.emplace_back(attrs[i], attrs[i + 1]);
  }
  b->open.push_back(node);
}

void OnEnd(void* user, const XML_Char*) {
  auto* b = static_cast<Builder*>(user);
  if (!b->open.empty()) b->open.pop_back();
}

void OnText(void* user, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(user);
  if (!b->open.empty()) b->open.back()->text.append(s, static_cast<size_t>(len));
}

void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Refuse(static_cast<Builder*>(user), "the XML declares a DOCTYPE");
}

void AppendText(const XMLNode& n, std::string& out) {
  out += n.text;
  for (const auto& c : n.children) AppendText(c, out);
}

}  // namespace

const XMLNode* XMLNode::Child(std::string_view want) const {
  for (const auto& c : children) {
    if (c.name == want) return &c;
  }
  return nullptr;
}

std::string XMLNode::Attribute(std::string_view want) const {
  for (const auto& [k, v] : attributes) {
    if (k == want) return v;
  }
  return {};
}

std::string XMLNode::AllText() const {
  std::string out;
  AppendText(*this, out);
  return out;
}

base::Result<XMLNode> ParseXML(std::string_view text) {
  if (text.size() > kMaxAnswerBytes) return base::Fail("the XML is too large");
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) return base::Fail("the XML reader could not be created");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  const XML_Status status =
      XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (!b.refused.empty()) return base::Fail(b.refused);
  if (status != XML_STATUS_OK || !b.has_root) {
    return base::Fail(std::string("malformed XML: ") +
                      XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  return std::move(b.root);
}

std::string EscapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace corvane::remote::panos
