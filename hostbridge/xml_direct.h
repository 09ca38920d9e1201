#pragma once
// The controller's direct calls on its config document. Each raises XmlError on failure, so that
// a missing node ends the operation that needed it.
#include <stdexcept>
#include <string>

#include "platform/xml_dom.h"

namespace XmlDirect {

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document element; an empty document raises.
platform::xml::Node RootElement(const platform::xml::Document& doc);
// The first node that `xpath` selects from `context` (absolute paths start at the document). No
// match is a null node, not an error; a path the search cannot read raises.
platform::xml::Node SelectSingleNode(const platform::xml::Document& doc,
                                     const platform::xml::Node& context, const std::string& xpath);
// Text of a node; a null node raises.
std::string GetText(const platform::xml::Node& node);
void PutText(platform::xml::Node node, const std::string& text);
// Loads the file. A file that is missing or not well-formed leaves an empty document and is no
// error; the result tells whether it parsed.
bool Load(platform::xml::Document& doc, const std::string& path);
void Save(const platform::xml::Document& doc, const std::string& path);

}  // namespace XmlDirect
