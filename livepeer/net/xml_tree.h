#pragma once
// The service's own small XML tree, reader and writer, for router descriptions and SOAP texts.
//
// It is deliberately small: attribute text is kept as one raw text, character references and
// entities are neither decoded nor written, white space around text is dropped, nothing is
// escaped on output, and every closing tag is written followed by a line feed. Reading works over
// (text, length), never reads past the length and never writes into the text; a failed reading
// leaves a short decimal code in the document.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace livepeer::_HELPER_FUNCTION_::C_XML {

class I_XML_Variant {
 public:
  enum { kText = 1, kMarkup = 2, kEndTag = 3 };

  virtual ~I_XML_Variant() = default;
  // The node itself.
  virtual I_XML_Variant* value() = 0;
  virtual int type() const = 0;
  // Writes the node into buffer[0, room) when its own room check passes (a NUL follows when room
  // is left, not counted). The bytes written; 0 when it does not fit.
  virtual uint32_t write(char* buffer, uint32_t room) const = 0;
  // An independent deep copy.
  virtual std::unique_ptr<I_XML_Variant> clone() const = 0;
};

class C_XML_Token;

class I_XML_Token_Variant : public I_XML_Variant {
 public:
  enum { kDeclaration = 1, kComment = 2, kElement = 3, kEmptyElement = 4, kCdata = 5 };

  // The node itself, for reaching its children.
  virtual C_XML_Token* children() = 0;
  virtual int kind() const = 0;
};

// A text node: written as it is, no line feed.
class C_XML_string final : public I_XML_Variant {
 public:
  explicit C_XML_string(std::string text) : text_(std::move(text)) {}
  I_XML_Variant* value() override { return this; }
  int type() const override { return kText; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// An end tag: only made while reading, never a child.
class C_XML_Token_end final : public I_XML_Variant {
 public:
  explicit C_XML_Token_end(std::string name) : name_(std::move(name)) {}
  I_XML_Variant* value() override { return this; }
  int type() const override { return kEndTag; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// What every markup node holds: a name, an attribute text (the content, for declarations,
// comments and sections) and, for elements only, ordered children it owns.
class C_XML_Token : public I_XML_Token_Variant {
 public:
  I_XML_Variant* value() override { return this; }
  C_XML_Token* children() override { return this; }
  int type() const override { return kMarkup; }

  const std::string& name() const { return name_; }
  const std::string& attributes() const { return attributes_; }
  const std::vector<std::unique_ptr<I_XML_Variant>>& child_nodes() const { return children_; }
  // Appends as the next child; false (and the child is dropped) unless this is an element.
  bool append(std::unique_ptr<I_XML_Variant> child);

 protected:
  C_XML_Token(std::string name, std::string attributes)
      : name_(std::move(name)), attributes_(std::move(attributes)) {}
  // Copies name, attribute text and clones of the children into `copy`.
  std::unique_ptr<I_XML_Variant> clone_into(std::unique_ptr<C_XML_Token> copy) const;

  std::string name_;
  std::string attributes_;
  std::vector<std::unique_ptr<I_XML_Variant>> children_;
};

// "<?xml %s?>" and a line feed.
class C_XML_flag final : public C_XML_Token {
 public:
  explicit C_XML_flag(std::string text = "version=\"1.0\"") : C_XML_Token("", std::move(text)) {}
  int kind() const override { return kDeclaration; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
};

// "<!--%s-->" and a line feed.
class C_XML_annotation final : public C_XML_Token {
 public:
  explicit C_XML_annotation(std::string text) : C_XML_Token("", std::move(text)) {}
  int kind() const override { return kComment; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
};

// "<%s %s>" (or "<%s>"), the children in order, "</%s>" and a line feed.
class C_XML_normal final : public C_XML_Token {
 public:
  explicit C_XML_normal(std::string name, std::string attributes = "")
      : C_XML_Token(std::move(name), std::move(attributes)) {}
  int kind() const override { return kElement; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
};

// "<%s %s />" (or "<%s/>") and a line feed.
class C_XML_empty final : public C_XML_Token {
 public:
  explicit C_XML_empty(std::string name, std::string attributes = "")
      : C_XML_Token(std::move(name), std::move(attributes)) {}
  int kind() const override { return kEmptyElement; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
};

// "<![CDATA[%s]]>" and a line feed.
class C_XML_cdata final : public C_XML_Token {
 public:
  explicit C_XML_cdata(std::string text) : C_XML_Token("", std::move(text)) {}
  int kind() const override { return kCdata; }
  uint32_t write(char* buffer, uint32_t room) const override;
  std::unique_ptr<I_XML_Variant> clone() const override;
};

struct xml_document {
  std::unique_ptr<C_XML_flag> declaration;
  std::unique_ptr<C_XML_normal> root;
  std::vector<std::unique_ptr<C_XML_annotation>> comments;  // read, never written
  std::string error;  // empty when the last reading went well
};

// Elements may nest this deep; one more fails the reading with "24".
constexpr int kMaxDepth = 64;

// Replaces the document's content with the reading of text[0, length).
bool parse_xml(xml_document& document, const char* text, size_t length);
// The declaration (when there is one) and the root into buffer[0, room); 0 when there is no root
// or anything does not fit.
uint32_t write_xml(uint32_t room, const xml_document& document, char* buffer);

// An element holding one text child, as SOAP arguments are written.
std::unique_ptr<C_XML_normal> make_argument(const std::string& name, const std::string& text);
std::unique_ptr<C_XML_normal> make_argument(const std::string& name, uint32_t number);

// Queries look only below elements (kind 3); names compare exactly. A child element is one of kind
// 3 or 4. Every query takes a null element and then answers none.
const C_XML_Token* find_child(const C_XML_Token* element, std::string_view name);
// Of the child elements with that name, in order, the first that has a text child gives its text.
const std::string* child_text(const C_XML_Token* element, std::string_view name);
// The text of the element's first text child.
const std::string* first_text(const C_XML_Token* element);
// The first of `names` that find_child finds, else the first child element of any name.
const C_XML_Token* find_child_of(std::initializer_list<std::string_view> names,
                                 const C_XML_Token* element);

}  // namespace livepeer::_HELPER_FUNCTION_::C_XML
