#pragma once
// The XML DOM stand-in, in place of MSXML's DOMDocument: TinyXML 2.6 underneath, plus the small
// path search the callers use ("/root/client/live/id", "//root", "//root//ver_xml_url").
//
// Node text is what MSXML's text property gives with white space not preserved: the text of the
// node and all its descendants, joined, with leading and trailing white space cut. TinyXML reads
// each text piece that way already and turns white space runs inside it into one space. Texts are
// UTF-8.
#include <memory>
#include <string>
#include <string_view>

class TiXmlDocument;
class TiXmlNode;

namespace platform::xml {

// TinyXML parses nested elements by recursion, so a deep enough text (from a server) would end
// the process. Texts whose elements may nest deeper than this are refused.
constexpr int kMaxNesting = 256;
// False when the text's elements may nest deeper than kMaxNesting. It never reads a nesting
// shallower than the one TinyXML would build (it may read a deeper one in malformed text).
bool within_nesting_limit(std::string_view text);

// TinyXML's Parse, for text from outside: false (and `doc` cleared) for a text nested too deeply;
// otherwise `doc` holds what TinyXML made of it (doc.Error() says whether it parsed). TinyXML
// reads a few bytes past the end of a text that stops inside a character or an entity: it is
// given the text with zero bytes after it. The text ends at its first NUL.
bool parse_text(TiXmlDocument& doc, std::string_view text);

// A node inside a Document. It owns nothing and stays valid while its document is alive and
// the node has not been removed (set_text on an ancestor removes it).
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Node& o) const { return node_ == o.node_; }

  std::string name() const;
  std::string text() const;
  // Replaces every child of the node with one text node.
  void set_text(const std::string& text);
  // False when the node is not an element or has no such attribute.
  bool attribute(const std::string& name, std::string& value) const;

 private:
  friend class Document;
  friend struct PathSearch;
  explicit Node(TiXmlNode* node) : node_(node) {}
  TiXmlNode* node_ = nullptr;
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parse a file or a text. False when the file cannot be read, the text is not well-formed or
  // nests deeper than kMaxNesting; the document is then empty, and error() tells why.
  bool load_file(const std::string& path);
  bool load_text(const std::string& text);
  // Writes the document (declaration included) to the file, replacing it.
  bool save_file(const std::string& path) const;
  const std::string& error() const { return error_; }

  // The document element; a null node when the document is empty.
  Node root_element() const;

  // The first node, in document order, that `path` selects, evaluated from `context` (null: the
  // document). A path starting with '/' starts at the document. Steps are element names or "*",
  // separated by "/" (children) or "//" (descendants). `supported` (optional) is set false for
  // any other syntax, and the result is then a null node.
  Node select_single_node(const std::string& path, Node context = Node(),
                          bool* supported = nullptr) const;

 private:
  std::unique_ptr<TiXmlDocument> doc_;
  std::string error_;
};

}  // namespace platform::xml
