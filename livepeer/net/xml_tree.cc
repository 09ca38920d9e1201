/*
 * Parses a small XML subset into a tree of nodes and writes such trees back into a fixed buffer. A
 * reader walks the text once, and its next() returns one node at a time. read_element calls next()
 * again for each child until the matching end tag, so nesting is recursion bounded by kMaxDepth. A
 * failure leaves a short code string in the reader, which parse_xml copies into the document; a
 * document keeps at most one root element besides its declaration and comments. Writing goes
 * through put, where 0 means the node did not fit, and callers give up on such a 0 except for an
 * empty text child.
 */
#include "net/xml_tree.h"

#include <cstdio>
#include <cstring>

#include "net/net_helpers.h"

namespace livepeer::_HELPER_FUNCTION_::C_XML {

namespace {

// Writes `parts` when `need` bytes of room are there, then a NUL when room is left. `need` is the
// node's own room check, which may ask for more than it writes.
uint32_t put(char* buffer, uint32_t room, uint64_t need,
             std::initializer_list<std::string_view> parts) {
  // With too little room nothing is written and 0 reports failure; an empty text also yields 0.
  if (room < need) return 0;
  uint32_t pos = 0;
  for (std::string_view p : parts) {
    std::memcpy(buffer + pos, p.data(), p.size());
    pos += uint32_t(p.size());
  }
  // The NUL is not counted in the return, and when the parts fill the room exactly no NUL is
  // written.
  if (pos < room) buffer[pos] = '\0';
  return pos;
}

// Only the first character of an element name is checked; the rest runs to a blank, '>' or "/>".
bool is_name_start(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Both element kinds count as children; the cast relies on markup nodes being C_XML_Token.
bool is_child_element(const I_XML_Variant& node) {
  if (node.type() != I_XML_Variant::kMarkup) return false;
  const int kind = static_cast<const C_XML_Token&>(node).kind();
  return kind == I_XML_Token_Variant::kElement || kind == I_XML_Token_Variant::kEmptyElement;
}

// Only a full element, not an empty one or null, has children to search.
bool is_element(const C_XML_Token* node) {
  return node && node->kind() == I_XML_Token_Variant::kElement;
}

// Reads nodes one after another from text[0, length). A null node with an empty error is "no
// node": nothing (usable) is left.
class reader {
 public:
  // Null text reads as empty, so next() returns null at once.
  reader(const char* text, size_t length) : text_(text ? text : "", text ? length : 0) {}

  // `depth`: the number of elements enclosing the position.
  std::unique_ptr<I_XML_Variant> next(int depth) {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    // The end of input, even after trailing blanks, is "no node" with no error.
    if (pos_ == text_.size()) return nullptr;
    if (text_[pos_] != '<') return read_text();
    const size_t left = text_.size() - pos_;
    // Fewer than four bytes from '<' cannot hold a node; for example "<a>" at the very end fails
    // here.
    if (left < 4) return fail("1");
    const char c = text_[pos_ + 1];
    // A '<!' or '<?' with seven or fewer bytes left is dropped without an error. parse_xml then
    // ends there with success, while an element still being read fails as unclosed.
    if ((c == '!' || c == '?') && left <= 7) {
      pos_ = text_.size();  // a tail too short for any such node
      return nullptr;
    }
    if (c == '!') return read_bang();
    if (c == '/') return read_end_tag();
    if (c == '?') return read_declaration();
    return read_element(depth);
  }

  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<I_XML_Variant> fail(const char* code) {
    error_ = code;
    return nullptr;
  }

  // [from, to) without leading and trailing white space.
  std::string trimmed(size_t from, size_t to) const {
    while (from < to && is_blank(text_[from])) ++from;
    while (to > from && is_blank(text_[to - 1])) --to;
    return std::string(text_.substr(from, to - from));
  }

  // Text runs to the next '<'. Text with no later '<' is an error, so a document cannot end in
  // bare text.
  std::unique_ptr<I_XML_Variant> read_text() {
    const size_t lt = text_.find('<', pos_);
    if (lt == std::string_view::npos) return fail("13");
    std::string text = trimmed(pos_, lt);
    pos_ = lt;
    return std::make_unique<C_XML_string>(std::move(text));
  }

  std::unique_ptr<I_XML_Variant> read_bang() {
    const std::string_view rest = text_.substr(pos_);
    if (rest.substr(0, 4) == "<!--") {
      const size_t start = pos_ + 4;
      // A comment ends at the first "--", which must be followed by '>', so "<!--a--b-->" fails.
      const size_t end = text_.find("--", start);
      if (end == std::string_view::npos) return fail("20");
      if (end + 2 >= text_.size() || text_[end + 2] != '>') return fail("18");
      std::string content = trimmed(start, end);
      pos_ = end + 3;
      return std::make_unique<C_XML_annotation>(std::move(content));
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      const size_t start = pos_ + 9;
      const size_t end = text_.find("]]>", start);
      if (end == std::string_view::npos) return fail("20");
      // CDATA content is trimmed like text, so its leading and trailing blanks are lost.
      std::string content = trimmed(start, end);
      pos_ = end + 3;
      return std::make_unique<C_XML_cdata>(std::move(content));
    }
    return fail("17");
  }

  std::unique_ptr<I_XML_Variant> read_end_tag() {
    size_t i = pos_ + 2;
    // "</ a>" is refused: the name must follow "</" directly.
    if (is_blank(text_[i])) return fail("21");
    const size_t start = i;
    while (i < text_.size() && !is_blank(text_[i]) && text_[i] != '>') ++i;
    if (i == text_.size()) return fail("23");
    std::string name(text_.substr(start, i - start));
    // Blanks may sit between the name and '>', but nothing else may.
    if (is_blank(text_[i])) {
      while (i < text_.size() && is_blank(text_[i])) ++i;
      if (i == text_.size()) return fail("23");
      if (text_[i] != '>') return fail("22");
    }
    pos_ = i + 1;
    return std::make_unique<C_XML_Token_end>(std::move(name));
  }

  std::unique_ptr<I_XML_Variant> read_declaration() {
    // Only a declaration that begins "<?xml " with the blank is accepted; other processing
    // instructions fail.
    if (text_.substr(pos_, 6) != "<?xml ") return fail("14");
    const size_t start = pos_ + 6;
    size_t i = start;
    bool quoted = false;
    // Double quotes toggle a flag, so a '>' inside a quoted value does not end the declaration;
    // the character before the closing '>' must be '?'.
    for (; i < text_.size(); ++i) {
      if (text_[i] == '"')
        quoted = !quoted;
      else if (text_[i] == '>' && !quoted)
        break;
    }
    if (i == text_.size()) return fail("16");
    if (text_[i - 1] != '?') return fail("15");
    std::string content = trimmed(start, i - 1);
    pos_ = i + 1;
    return std::make_unique<C_XML_flag>(std::move(content));
  }

  std::unique_ptr<I_XML_Variant> read_element(int depth) {
    if (!is_name_start(text_[pos_ + 1])) return fail("12");
    // Depth counts the enclosing elements, so the root is read at 0 and kMaxDepth bounds the
    // recursion through next().
    if (depth >= kMaxDepth) return fail("24");
    const size_t start = pos_ + 1;
    size_t i = start;
    auto closes_empty = [&](size_t at) {
      return text_[at] == '/' && at + 1 < text_.size() && text_[at + 1] == '>';
    };
    while (i < text_.size() && !is_blank(text_[i]) && text_[i] != '>' && !closes_empty(i)) ++i;
    if (i == text_.size()) return fail("11");
    std::string name(text_.substr(start, i - start));
    std::string attributes;
    if (is_blank(text_[i])) {
      // Attribute text is raw: it ends at the first ">", quotes or not.
      const size_t gt = text_.find('>', i);
      if (gt == std::string_view::npos) return fail("4");
      // A '/' just before that '>' makes an empty element, so "<a x='1'/>" gives attributes x='1'
      // and no children.
      const bool empty = text_[gt - 1] == '/';
      attributes = trimmed(i, empty ? gt - 1 : gt);
      pos_ = gt + 1;
      if (empty) return std::make_unique<C_XML_empty>(std::move(name), std::move(attributes));
    } else if (text_[i] == '/') {
      pos_ = i + 2;
      return std::make_unique<C_XML_empty>(std::move(name));
    } else {
      pos_ = i + 1;
    }

    auto element = std::make_unique<C_XML_normal>(name, attributes);
    const bool with_attributes = !attributes.empty();
    for (;;) {
      std::unique_ptr<I_XML_Variant> node = next(depth + 1);
      // An error from any descendant ends this element too, and the first code set anywhere is the
      // one kept.
      if (!error_.empty()) return nullptr;
      // The input ran out, or a short tail was dropped, before the end tag: the element is
      // unclosed.
      if (!node) return fail(with_attributes ? "6" : "10");
      if (node->type() == I_XML_Variant::kEndTag) {
        // The end tag is consumed here and never appended as a child; a different name fails.
        if (static_cast<const C_XML_Token_end&>(*node).name() != name)
          return fail(with_attributes ? "5" : "9");
        return element;
      }
      element->append(std::move(node));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

uint32_t C_XML_string::write(char* buffer, uint32_t room) const {
  return put(buffer, room, text_.size(), {text_});
}

std::unique_ptr<I_XML_Variant> C_XML_string::clone() const {
  return std::make_unique<C_XML_string>(text_);
}

uint32_t C_XML_Token_end::write(char* buffer, uint32_t room) const {
  return put(buffer, room, uint64_t(name_.size()) + 4, {"</", name_, ">\n"});
}

std::unique_ptr<I_XML_Variant> C_XML_Token_end::clone() const {
  return std::make_unique<C_XML_Token_end>(name_);
}

// Only full elements take children, and end tags and null are refused, so other kinds keep an
// empty child list here.
bool C_XML_Token::append(std::unique_ptr<I_XML_Variant> child) {
  if (kind() != kElement || !child || child->type() == kEndTag) return false;
  children_.push_back(std::move(child));
  return true;
}

// Deep copy: each child is cloned recursively into the fresh token, which the caller built with
// the same name and attributes.
std::unique_ptr<I_XML_Variant> C_XML_Token::clone_into(std::unique_ptr<C_XML_Token> copy) const {
  for (const auto& c : children_) copy->children_.push_back(c->clone());
  return copy;
}

uint32_t C_XML_flag::write(char* buffer, uint32_t room) const {
  return put(buffer, room, uint64_t(attributes_.size()) + 9, {"<?xml ", attributes_, "?>\n"});
}

std::unique_ptr<I_XML_Variant> C_XML_flag::clone() const {
  return clone_into(std::make_unique<C_XML_flag>(attributes_));
}

uint32_t C_XML_annotation::write(char* buffer, uint32_t room) const {
  return put(buffer, room, uint64_t(attributes_.size()) + 10, {"<!--", attributes_, "-->\n"});
}

std::unique_ptr<I_XML_Variant> C_XML_annotation::clone() const {
  return clone_into(std::make_unique<C_XML_annotation>(attributes_));
}

uint32_t C_XML_empty::write(char* buffer, uint32_t room) const {
  // Room is checked for the longer form; without attributes two fewer bytes are written, which
  // leaves room for the NUL.
  const uint64_t need = uint64_t(name_.size()) + attributes_.size() + 6;
  if (attributes_.empty()) return put(buffer, room, need, {"<", name_, "/>\n"});
  return put(buffer, room, need, {"<", name_, " ", attributes_, " />\n"});
}

std::unique_ptr<I_XML_Variant> C_XML_empty::clone() const {
  return clone_into(std::make_unique<C_XML_empty>(name_, attributes_));
}

uint32_t C_XML_cdata::write(char* buffer, uint32_t room) const {
  return put(buffer, room, uint64_t(attributes_.size()) + 13, {"<![CDATA[", attributes_, "]]>\n"});
}

std::unique_ptr<I_XML_Variant> C_XML_cdata::clone() const {
  return clone_into(std::make_unique<C_XML_cdata>(attributes_));
}

uint32_t C_XML_normal::write(char* buffer, uint32_t room) const {
  // Take name "a", one text child "hi" and room 10. The check needs 9 and writes "<a>", and the
  // child writes 2. The end tag then needs 5 of the 5 bytes left and fills the buffer with no NUL,
  // so the result is 10.
  uint64_t need = 2 * uint64_t(name_.size()) + 7;
  if (!attributes_.empty()) need += attributes_.size() + 1;
  uint32_t pos = attributes_.empty() ? put(buffer, room, need, {"<", name_, ">"})
                                     : put(buffer, room, need, {"<", name_, " ", attributes_, ">"});
  if (pos == 0) return 0;
  for (const auto& child : children_) {
    const uint32_t n = child->write(buffer + pos, room - pos);
    // An empty text child writes 0 bytes, which put cannot tell apart from no room, so only that
    // case is let through.
    if (n == 0) {
      const bool empty_text = child->type() == kText &&
                              static_cast<const C_XML_string&>(*child).text().empty();
      if (!empty_text) return 0;
    }
    pos += n;
  }
  const uint32_t n =
      put(buffer + pos, room - pos, uint64_t(name_.size()) + 4, {"</", name_, ">\n"});
  if (n == 0) return 0;
  return pos + n;
}

std::unique_ptr<I_XML_Variant> C_XML_normal::clone() const {
  return clone_into(std::make_unique<C_XML_normal>(name_, attributes_));
}

bool parse_xml(xml_document& document, const char* text, size_t length) {
  // The document is cleared first, so a failed parse leaves nothing from earlier content.
  document.declaration.reset();
  document.root.reset();
  document.comments.clear();
  document.error.clear();

  reader r(text, length);
  bool ok = true;
  std::string code;
  for (;;) {
    std::unique_ptr<I_XML_Variant> node = r.next(0);
    if (!r.error().empty()) {
      ok = false;
      code = r.error();
      break;
    }
    if (!node) break;
    // Text or an end tag at the top fails with an empty error code.
    if (node->type() != I_XML_Variant::kMarkup) {
      ok = false;  // text or an end tag at the top
      break;
    }
    auto* token = static_cast<C_XML_Token*>(node.get());
    const int kind = token->kind();
    if (kind == I_XML_Token_Variant::kDeclaration) {
      // Ownership moves from the generic pointer to the typed field, with release first so that
      // one owner remains; a later declaration replaces an earlier one.
      node.release();
      document.declaration.reset(static_cast<C_XML_flag*>(token));
    } else if (kind == I_XML_Token_Variant::kComment) {
      node.release();
      document.comments.emplace_back(static_cast<C_XML_annotation*>(token));
    } else if (kind == I_XML_Token_Variant::kElement && !document.root) {
      node.release();
      document.root.reset(static_cast<C_XML_normal*>(token));
    } else {
      ok = false;
      if (kind == I_XML_Token_Variant::kElement) code = "99";
      break;
    }
  }
  // Success does not need a root: empty or blank input parses to an empty document.
  if (ok) return true;
  // On failure nothing parsed is kept, only the error code.
  document.declaration.reset();
  document.root.reset();
  document.comments.clear();
  document.error = code;
  return false;
}

uint32_t write_xml(uint32_t room, const xml_document& document, char* buffer) {
  // A document without a root writes nothing, and any part that does not fit makes the whole
  // result 0.
  if (!document.root) return 0;
  uint32_t pos = 0;
  if (document.declaration) {
    pos = document.declaration->write(buffer, room);
    if (pos == 0) return 0;
  }
  const uint32_t n = document.root->write(buffer + pos, room - pos);
  return n == 0 ? 0 : pos + n;
}

std::unique_ptr<C_XML_normal> make_argument(const std::string& name, const std::string& text) {
  auto element = std::make_unique<C_XML_normal>(name);
  element->append(std::make_unique<C_XML_string>(text));
  return element;
}

std::unique_ptr<C_XML_normal> make_argument(const std::string& name, uint32_t number) {
  // Sixteen bytes hold the ten digits of the largest uint32_t plus the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%u", number);
  return make_argument(name, std::string(text));
}

const C_XML_Token* find_child(const C_XML_Token* element, std::string_view name) {
  if (!is_element(element)) return nullptr;
  // Only direct children are searched; empty elements can match too.
  for (const auto& c : element->child_nodes()) {
    if (!is_child_element(*c)) continue;
    const auto& token = static_cast<const C_XML_Token&>(*c);
    if (token.name() == name) return &token;
  }
  return nullptr;
}

const std::string* child_text(const C_XML_Token* element, std::string_view name) {
  if (!is_element(element)) return nullptr;
  for (const auto& c : element->child_nodes()) {
    if (!is_child_element(*c)) continue;
    const auto& token = static_cast<const C_XML_Token&>(*c);
    if (token.name() != name) continue;
    // A child with the right name but no text is skipped, and the search goes on to later children
    // with that name.
    if (const std::string* text = first_text(&token)) return text;
  }
  return nullptr;
}

const std::string* first_text(const C_XML_Token* element) {
  if (!is_element(element)) return nullptr;
  for (const auto& c : element->child_nodes()) {
    // The first text child is returned even when its text is empty.
    if (c->type() == I_XML_Variant::kText) return &static_cast<const C_XML_string&>(*c).text();
  }
  return nullptr;
}

const C_XML_Token* find_child_of(std::initializer_list<std::string_view> names,
                                 const C_XML_Token* element) {
  if (!is_element(element)) return nullptr;
  // Names are tried in list order, not document order; when none matches, the first child element
  // of any name is returned.
  for (std::string_view name : names) {
    if (const C_XML_Token* found = find_child(element, name)) return found;
  }
  for (const auto& c : element->child_nodes()) {
    if (is_child_element(*c)) return &static_cast<const C_XML_Token&>(*c);
  }
  return nullptr;
}

}  // namespace livepeer::_HELPER_FUNCTION_::C_XML
