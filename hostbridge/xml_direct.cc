/*
 * Wraps the platform XML document calls so that an empty document, a null node, a path the search
 * cannot read or a failed save raises XmlError; only Load reports failure through its return
 * value.
 */
#include "xml_direct.h"

namespace XmlDirect {

platform::xml::Node RootElement(const platform::xml::Document& doc) {
  platform::xml::Node root = doc.root_element();
  if (!root) throw XmlError("the document has no root element");
  return root;
}

platform::xml::Node SelectSingleNode(const platform::xml::Document& doc,
                                     const platform::xml::Node& context, const std::string& xpath) {
  // Starts true so that only the search itself can mark the path as unsupported.
  bool supported = true;
  platform::xml::Node node = doc.select_single_node(xpath, context, &supported);
  if (!supported) throw XmlError("unsupported path: " + xpath);
  return node;
}

std::string GetText(const platform::xml::Node& node) {
  if (!node) throw XmlError("no node");
  return node.text();
}

void PutText(platform::xml::Node node, const std::string& text) {
  if (!node) throw XmlError("no node");
  node.set_text(text);
}

bool Load(platform::xml::Document& doc, const std::string& path) { return doc.load_file(path); }

void Save(const platform::xml::Document& doc, const std::string& path) {
  if (!doc.save_file(path)) throw XmlError("cannot save " + path);
}

}  // namespace XmlDirect
