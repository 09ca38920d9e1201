/*
 * Loads XML from a file, a text or an HTTP address into a holder, and reads node text and the
 * root's "ver" attribute. Each successful load replaces the holder's document and sets loaded. The
 * readers answer empty text when no document is held.
 */
#include "xml_document.h"

#include <atomic>

#include "platform/http_client.h"

namespace Common {
namespace {

// Kept atomic so SetXmlUrlTimeoutMs may run while a download is reading the limit.
std::atomic<long> g_url_timeout_ms{10000};

}  // namespace

void SetXmlUrlTimeoutMs(long ms) { g_url_timeout_ms = ms; }

bool LoadXmlFile(const std::string& path, XmlHolder& holder) {
  holder.doc.reset(new platform::xml::Document);
  holder.doc->load_file(path);  // a file that does not parse leaves an empty document
  holder.loaded = true;
  return true;
}

bool LoadXmlText(XmlHolder& holder, const std::string& text) {
  holder.doc.reset(new platform::xml::Document);
  if (holder.doc->load_text(text)) SaveXmlFile("myData.xml", *holder.doc);
  holder.loaded = true;
  return true;
}

bool LoadXmlUrl(XmlHolder& holder, const std::string& url) {
  platform::http::Options options;
  options.total_timeout_ms = g_url_timeout_ms.load();
  // The connect limit equals the total, so a slow connect alone can use the whole time budget.
  options.connect_timeout_ms = options.total_timeout_ms;
  options.max_body = kXmlUrlMaxBody;
  platform::http::Response r = platform::http::get(url, options);
  // A body over the size limit still counts as a response: the holder gets an empty document and
  // the call answers true.
  if (!r.ok && !r.too_large) {
    holder.loaded = false;
    return false;
  }
  auto doc = std::make_unique<platform::xml::Document>();
  if (r.ok) doc->load_text(r.body);  // the status is not looked at; non-XML stays empty
  holder.doc = std::move(doc);
  holder.loaded = true;
  return true;
}

bool SaveXmlFile(const std::string& path, const platform::xml::Document& doc) {
  return doc.save_file(path);
}

std::string GetNodeText(const XmlHolder& holder, const std::string& xpath) {
  if (!holder.doc) return std::string();
  platform::xml::Node node = holder.doc->select_single_node(xpath);
  return node ? node.text() : std::string();
}

std::string GetRootVersion(const XmlHolder& holder) {
  if (!holder.doc) return std::string();
  platform::xml::Node node = holder.doc->select_single_node("//root");
  std::string ver;
  if (!node || !node.attribute("ver", ver)) return std::string();
  return ver;
}

}  // namespace Common
