/*
 * Wraps a TinyXML document with loading guarded by a depth pre-scan, saving, text access and a
 * small path query subset. A path is split into child and descendant steps over element names or
 * "*". PathSearch then evaluates it, numbering every element in document order so each step's
 * matches stay sorted and free of duplicates. select_single_node returns the first node of the
 * final set.
 */
#include "platform/xml_dom.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <vector>

namespace platform::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void collect_text(const TiXmlNode* node, std::string& out) {
  for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) {
    if (const TiXmlText* t = c->ToText())
      out += t->Value();
    else if (c->ToElement())
      collect_text(c, out);
  }
}

struct Step {
  bool descendant = false;  // "//" before the step
  std::string name;         // "*" for any element
};

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || (static_cast<unsigned char>(c) >= 0x80);
}

// Splits "/a//b/c" into steps. False for syntax outside the subset.
bool parse_path(const std::string& path, bool& absolute, std::vector<Step>& steps) {
  size_t i = 0;
  absolute = !path.empty() && path[0] == '/';
  bool first = true;
  // The loop runs at least once, so an empty path fails at the empty-step check. Every step after
  // the first must begin with "/" or "//". "//x" is absolute with one descendant step, while
  // "a[1]" fails because '[' ends the name and no separator follows.
  while (i < path.size() || first) {
    Step step;
    if (path.compare(i, 2, "//") == 0) {
      step.descendant = true;
      i += 2;
    } else if (i < path.size() && path[i] == '/') {
      i += 1;
    } else if (!first) {
      return false;
    }
    first = false;
    size_t start = i;
    if (i < path.size() && path[i] == '*') {
      ++i;
    } else {
      while (i < path.size() && name_char(path[i])) ++i;
    }
    if (i == start) return false;  // empty step, or a character we do not handle
    step.name = path.substr(start, i - start);
    steps.push_back(step);
  }
  return !steps.empty();
}

}  // namespace

// Evaluates a parsed path over one document, keeping node sets in document order.
struct PathSearch {
  // Maps each element back to its place in order, so sets of positions come out in document order.
  std::vector<TiXmlNode*> order;  // every element, in document order
  std::unordered_map<const TiXmlNode*, size_t> index;

  explicit PathSearch(TiXmlNode* doc) { walk(doc); }

  void walk(TiXmlNode* n) {
    for (TiXmlNode* c = n->FirstChild(); c; c = c->NextSibling()) {
      if (!c->ToElement()) continue;
      index[c] = order.size();
      order.push_back(c);
      walk(c);
    }
  }

  static bool matches(const TiXmlNode* n, const std::string& name) {
    return name == "*" || n->ValueStr() == name;
  }

  // Adds matching elements at any depth below n, never n itself; a "//" step from the document
  // therefore also reaches the root element.
  void add_descendants(TiXmlNode* n, const std::string& name, std::set<size_t>& out) {
    for (TiXmlNode* c = n->FirstChild(); c; c = c->NextSibling()) {
      if (!c->ToElement()) continue;
      if (matches(c, name)) out.insert(index[c]);
      add_descendants(c, name, out);
    }
  }

  // Each step replaces the current set with the matching children or descendants of all its
  // members; std::set merges nodes reached twice. An empty set ends the search with a null Node.
  Node run(TiXmlNode* context, const std::vector<Step>& steps) {
    std::vector<TiXmlNode*> current{context};
    for (const Step& step : steps) {
      std::set<size_t> next;
      for (TiXmlNode* n : current) {
        if (step.descendant) {
          add_descendants(n, step.name, next);
        } else {
          for (TiXmlNode* c = n->FirstChild(); c; c = c->NextSibling())
            if (c->ToElement() && matches(c, step.name)) next.insert(index[c]);
        }
      }
      current.clear();
      for (size_t i : next) current.push_back(order[i]);
      if (current.empty()) return Node();
    }
    return Node(current.front());
  }
};

std::string Node::name() const { return node_ ? node_->ValueStr() : std::string(); }

// Text nodes give their own value and elements the text of all nodes below them. Leading and
// trailing blanks and line breaks are trimmed; inner ones are kept.
std::string Node::text() const {
  if (!node_) return std::string();
  std::string s;
  if (const TiXmlText* t = node_->ToText())
    s = t->Value();
  else
    collect_text(node_, s);
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Replaces every child, elements included, with one text node, which LinkEndChild takes ownership
// of.
void Node::set_text(const std::string& text) {
  if (!node_) return;
  node_->Clear();
  node_->LinkEndChild(new TiXmlText(text));
}

bool Node::attribute(const std::string& name, std::string& value) const {
  const TiXmlElement* e = node_ ? node_->ToElement() : nullptr;
  const char* v = e ? e->Attribute(name.c_str()) : nullptr;
  if (!v) return false;
  value = v;
  return true;
}

Document::Document() : doc_(new TiXmlDocument) {}
Document::~Document() = default;

// Any failure leaves a fresh empty document, so the previous content is lost.
bool Document::load_file(const std::string& path) {
  doc_.reset(new TiXmlDocument);
  error_.clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    error_ = "cannot open " + path;
    return false;
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool read_ok = !ferror(f);
  fclose(f);
  if (!read_ok) {
    error_ = "cannot read " + path;
    return false;
  }
  return load_text(data);
}

// Measures element depth in the raw text before TinyXML parses it. Comments, CDATA, processing
// instructions and declarations are skipped to their terminators, and a closing tag lowers the
// depth. An opening tag is read to a '>' outside quotes, so a '>' in an attribute value does not
// end it. "<a><b/></a>" peaks at depth 2.
bool within_nesting_limit(std::string_view text) {
  auto skip_past = [&text](size_t from, std::string_view end) {
    size_t at = text.find(end, from);
    return at == std::string_view::npos ? text.size() : at + end.size();
  };
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
    } else if (text.compare(i, 4, "<!--") == 0) {
      i = skip_past(i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = skip_past(i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = skip_past(i + 2, "?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      i = skip_past(i + 2, ">");
    } else if (text.compare(i, 2, "</") == 0) {
      if (depth > 0) --depth;
      i = skip_past(i + 2, ">");
    } else {
      // An opening tag, to its '>' outside quotes: "/>" closes it at once.
      if (++depth > kMaxNesting) return false;
      char quote = 0;
      for (++i; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          if (text[i - 1] == '/') --depth;
          ++i;
          break;
        }
      }
    }
  }
  return true;
}

bool parse_text(TiXmlDocument& doc, std::string_view text) {
  doc.Clear();
  doc.ClearError();
  if (!within_nesting_limit(text)) return false;
  // Only the text before the first NUL is parsed. A true result means only that the depth check
  // passed; parse errors stay in doc.
  std::string padded(text.substr(0, text.find('\0')));
  padded.append(16, '\0');
  doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
  return true;
}

bool Document::load_text(const std::string& text) {
  doc_.reset(new TiXmlDocument);
  error_.clear();
  if (!parse_text(*doc_, text)) {
    error_ = "elements nested too deeply";
    return false;
  }
  // A text with a NUL inside is cut there by the parser: not well-formed for us.
  if (!doc_->Error() && text.find('\0') != std::string::npos) {
    doc_.reset(new TiXmlDocument);
    error_ = "NUL byte in the document";
    return false;
  }
  // The message is copied before reset, because ErrorDesc belongs to the old document.
  if (doc_->Error() || !doc_->RootElement()) {
    error_ = doc_->Error() ? doc_->ErrorDesc() : "no document element";
    doc_.reset(new TiXmlDocument);
    return false;
  }
  return true;
}

bool Document::save_file(const std::string& path) const {
  TiXmlPrinter printer;
  doc_->Accept(&printer);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::string& s = printer.Str();
  bool ok = fwrite(s.data(), 1, s.size(), f) == s.size();
  ok = (fclose(f) == 0) && ok;
  return ok;
}

Node Document::root_element() const { return Node(doc_->RootElement()); }

Node Document::select_single_node(const std::string& path, Node context, bool* supported) const {
  bool absolute = false;
  std::vector<Step> steps;
  bool ok = parse_path(path, absolute, steps);
  if (supported) *supported = ok;
  if (!ok) return Node();
  // An absolute path or a null context starts at the document node, so the first step matches
  // against the root element. Each call indexes the whole document again.
  TiXmlNode* start = (absolute || !context) ? static_cast<TiXmlNode*>(doc_.get()) : context.node_;
  PathSearch search(doc_.get());
  return search.run(start, steps);
}

}  // namespace platform::xml
