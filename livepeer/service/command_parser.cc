/*
 * Runs the local HTTP control port and forwards every other TCP callback to the self-update object
 * that shares its engine. For each accepted connection, bytes build up in a control_connection
 * until a full HTTP header has been parsed. Its URI's query then picks a handler through "cmd",
 * and the handler answers with one 200 reply. A handler that returns false gets the connection
 * closed with no answer. init must run before step can poll anything, and step hands the update's
 * "RULES" session to the registry once.
 */
#include "service/command_parser.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <new>

#include "service/auto_update.h"
#include "net/byte_chain.h"
#include "net/http_server_request.h"
#include "service/livepeer.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "net/runtime_info.h"
#include "net/stream_ids.h"
#include "net/tcp_module.h"
#include "shared/hex.h"

namespace livepeer {

// State for one accepted control connection: chain buffers its received bytes and request parses
// the header from the front of them. Owned by connections_ under the connection's id, and handed
// to the engine as its context.
struct control_connection {
  byte_chain chain;
  http_server_request request;
};

namespace {

// When set, make_command_parser calls this instead of constructing a parser.
std::function<C_command_parser*(I_livepeer*)> g_factory;

// Answered to any URI that contains "crossdomain.xml" anywhere, the query included.
const char kPolicyXml[] =
    "<?xml version=\"1.0\"?>\n"
    "<!-- Policy file format: http://www.adobe.com/devnet/articles/crossdomain_policy_file_spec.html -->\n"
    "<cross-domain-policy>\n<allow-access-from domain=\"*\" />\n</cross-domain-policy>\n";

// Answered to "crossdomain.js"; loaded as a script, it sets p2p_module_exist, which a page can
// test to see that the service answers.
const char kPolicyJs[] =
    "//\np2p_module_exist = true;\n//<cross-domain-policy>\n//<allow-access-from domain=\"*\" />\n"
    "//</cross-domain-policy>\n";

// ASCII letters and digits only, whatever the locale, so bytes of 0x80 and above always count as
// other characters.
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The ids come from the request's own query: written into the frame page as they are, any page
// could make the browser run its own script on the control port's origin. Letters and digits
// pass unchanged.
std::string url_escaped(const std::string& s) {
  // Every other byte becomes "%" and two upper-case hex digits, so "a b<" becomes "a%20b%3C"; buf
  // holds those three characters plus the terminator.
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Also keeps space, ':' and '/'; every other byte becomes "\xHH", so '"' turns into \x22 and
// cannot close the string literal it is written into.
std::string js_escaped(const std::string& s) {
  std::string out;
  char buf[5];
  for (unsigned char c : s) {
    if (is_alnum(c) || c == ' ' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' ||
        c == '/') {
      out += char(c);
    } else {
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// The pointer refers into q and is valid only while q lives unchanged; a key present with an empty
// value still returns a pointer.
const std::string* find_key(const query_map& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? nullptr : &it->second;
}

// Only the exact value "true" counts; "1" or "TRUE" do not.
bool script_wanted(const query_map& q) {
  const std::string* s = find_key(q, "script");
  return s && *s == "true";
}

}  // namespace

void parse_query(std::string_view text, query_map& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    const size_t eq = text.find('=', pos);
    // Text after the last "=" is ignored, so "cmd=create&x" yields only cmd.
    if (eq == std::string_view::npos) return;
    const std::string_view key = text.substr(pos, eq - pos);
    size_t v = eq + 1;
    while (v < text.size() && is_blank(text[v])) ++v;
    const size_t amp = text.find('&', v);
    const std::string_view value =
        text.substr(v, (amp == std::string_view::npos ? text.size() : amp) - v);
    // Pairs read before an oversized one stay in out.
    if (key.size() > C_command_parser::kMaxQueryItem ||
        value.size() > C_command_parser::kMaxQueryItem)
      return;
    out[std::string(key)] = std::string(value);
    if (amp == std::string_view::npos) return;
    pos = amp + 1;
  }
}

std::string handle_to_text(uint32_t handle) {
  // Nine bytes: eight hex digits and the terminator. For example, 0x12345678 gives "78563412".
  char buf[9];
  snprintf(buf, sizeof buf, "%02X%02X%02X%02X", handle & 0xFF, (handle >> 8) & 0xFF,
           (handle >> 16) & 0xFF, handle >> 24);
  return buf;
}

uint32_t handle_from_text(std::string_view text) {
  uint32_t handle = 0;
  // The bound 2*i+1 < size reads only whole pairs, so "785634" gives 0x345678; "7856ZZ12" stops at
  // "ZZ" and gives 0x5678.
  for (size_t i = 0; i < 4 && 2 * i + 1 < text.size(); ++i) {
    const int hi = orvo::hex_value(text[2 * i]);
    const int lo = orvo::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    handle |= uint32_t(hi << 4 | lo) << (8 * i);
  }
  return handle;
}

// Only the six names in commands_ dispatch; no engine exists until init.
C_command_parser::C_command_parser(I_livepeer* registry, uint16_t port)
    : registry_(registry),
      port_(port),
      commands_{{"create", &C_command_parser::cmd_create},
                {"destroy", &C_command_parser::cmd_destroy},
                {"query_state", &C_command_parser::cmd_query_state},
                {"frame", &C_command_parser::cmd_frame},
                {"query_version", &C_command_parser::cmd_query_version},
                {"query_parameters", &C_command_parser::cmd_query_parameters}} {}

C_command_parser::~C_command_parser() {
  // The registry may already be gone: nothing here touches it.
  update_.reset();
  if (engine_) {
    if (listener_) engine_->close(listener_);
    // Each control connection is closed through the engine before the map frees its context.
    for (auto& entry : connections_) engine_->close(entry.first);
  }
  connections_.clear();
  engine_.reset();
}

// Passing this makes the parser the handler for every engine callback.
I_tcpModule* C_command_parser::create_engine() { return create_tcp_module(this); }

C_auto_update* C_command_parser::create_auto_update(const std::string& page_address,
                                                    I_tcpModule* engine) {
  // With nothrow, a failed allocation yields null; init then runs without an update object and
  // leaves core_version unset.
  return new (std::nothrow) C_auto_update(page_address, engine);
}

bool C_command_parser::resolve(const std::string& text, std::string& out) {
  return resolve_host_port(text, out);
}

bool C_command_parser::init() {
  engine_.reset(create_engine());
  // A failed start also discards the engine, so step returns false and reply refuses every send.
  if (!engine_ || !engine_->start_engine(true)) {
    engine_.reset();
    return false;
  }
  // Local programs only; a port taken by someone else leaves the service without control port.
  listener_ = engine_->listen(port_, INADDR_LOOPBACK);
  update_.reset(create_auto_update(update_page_address(), engine_.get()));
  if (update_) values_["core_version"] = std::to_string(update_->current_version());
  return true;
}

bool C_command_parser::step() {
  const bool work = engine_ ? engine_->poll() : false;
  // Once state_ is set, the check stops, so the registry receives the rules only once; until
  // get_session finds the section, it is tried on every step.
  if (state_.empty() && update_ && registry_) {
    if (I_config_session* rules = update_->get_session("RULES")) {
      registry_->set_rules(rules);
      state_ = "rules_updated";
    }
  }
  if (update_) update_->step();
  return work;
}

const char* C_command_parser::get(const char* name) {
  if (!name) return nullptr;
  auto it = values_.find(name);
  // The pointer stays valid until that entry of values_ is replaced.
  return it == values_.end() ? nullptr : it->second.c_str();
}

// Names the functions of the script replies, so two replies loaded into one page do not share a
// function name.
int64_t C_command_parser::next_script_id() { return int64_t(script_ids_.next()); }

void C_command_parser::i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) {
  // The context is created before attaching so the engine can store its address; if allocation or
  // attachment fails, no connection owns the socket and it is closed here.
  std::unique_ptr<control_connection> context(new (std::nothrow) control_connection());
  const conn_t c = context && engine_ ? engine_->attach_socket(s, context.get(), 0) : 0;
  if (!c) {
    ::close(s);
    return;
  }
  // Moving the unique_ptr keeps the object at the address the engine holds.
  connections_[c] = std::move(context);
}

void C_command_parser::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  // Only the update object makes outgoing connections; without it the socket is just closed.
  if (update_)
    update_->i_onConnect(s, pending, ctx);
  else if (s >= 0)
    ::close(s);
}

bool C_command_parser::i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) {
  auto it = connections_.find(c);
  // Ids not in connections_ belong to the update object's connections.
  if (it == connections_.end()) return update_ ? update_->i_onData(c, data, len, ctx) : false;
  control_connection& cc = *it->second;
  if (!cc.chain.append(data, len)) {
    drop(c);
    return false;
  }
  for (;;) {
    char buf[kPeekLimit];
    // Each pass parses from the start of the chain, at most kPeekLimit bytes.
    const uint32_t n = cc.chain.peek(buf, sizeof buf);
    const int32_t state = cc.request.parse(buf, n);
    // The connection is kept and nothing is answered yet.
    if (state == http_server_request::kOutOfMemory) return true;
    if (state != http_server_request::kComplete) {
      // Only the first 8191 bytes are ever parsed: a header that has not ended within them
      // never will, and waiting would only let the chain grow.
      if (cc.chain.size() >= kPeekLimit) {
        drop(c);
        return false;
      }
      return true;
    }
    // An unknown command or a failed send closes the connection without an answer.
    if (!dispatch(c, cc.request.uri())) {
      drop(c);
      return false;
    }
    // One request per burst: whatever came behind this one is dropped.
    cc.chain.discard(cc.request.header_length());
    // The chain is emptied, so the next pass starts from nothing received.
    cc.chain.clear();
    cc.request.reset();
  }
}

void C_command_parser::i_onBreak(conn_t c, void* ctx) {
  // drop also frees the connection's context; connections of the update object go to it instead.
  if (connections_.count(c)) {
    drop(c);
  } else if (update_) {
    update_->i_onBreak(c, ctx);
  } else if (engine_) {
    engine_->close(c);
  }
}

void C_command_parser::drop(conn_t c) {
  // Closing comes before erasing, because the erase frees the context the engine holds.
  if (engine_) engine_->close(c);
  connections_.erase(c);
}

bool C_command_parser::dispatch(conn_t c, const std::string& uri) {
  // The probes are matched as substrings anywhere in the URI and need no query.
  if (uri.find("crossdomain.xml") != std::string::npos) return reply(c, kPolicyXml);
  if (uri.find("crossdomain.js") != std::string::npos) return reply(c, kPolicyJs);
  const size_t q = uri.find('?');
  if (q == std::string::npos) return false;
  query_map query;
  parse_query(std::string_view(uri).substr(q + 1), query);
  bool named = false;
  // Rejects a query whose keys are all empty, such as "?=1".
  for (const auto& pair : query) named = named || !pair.first.empty();
  if (!named) return false;
  const std::string* cmd = find_key(query, "cmd");
  if (!cmd) return false;
  auto h = commands_.find(*cmd);
  if (h == commands_.end()) return false;
  // For example, "/x?cmd=query_version" calls cmd_query_version.
  return (this->*h->second)(c, query);
}

bool C_command_parser::reply(conn_t c, const std::string& body) {
  // False when there is no engine or the connection is already gone; the caller then drops it.
  if (!engine_ || !connections_.count(c)) return false;
  char head[128];
  // Every reply is labelled text/html, the script and XML bodies included.
  const int n = snprintf(head, sizeof head,
                         "HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: %d\r\n"
                         "Content-Type: text/html\r\n\r\n",
                         int(body.size()));
  std::string msg(head, size_t(n));
  msg += body;
  return engine_->send(c, msg.data(), uint32_t(msg.size()));
}

bool C_command_parser::cmd_create(conn_t c, const query_map& q) {
  // All seven are required; one missing returns false and the connection is dropped unanswered.
  static const char* const kRequired[] = {"broker", "tracker",    "time_server", "http_source",
                                          "dts",    "program_id", "stream_id"};
  const std::string* v[7];
  for (int i = 0; i < 7; ++i) {
    v[i] = find_key(q, kRequired[i]);
    if (!v[i]) return false;
  }
  const std::string &broker = *v[0], &tracker = *v[1], &time_server = *v[2],
                    &http_source = *v[3], &dts = *v[4];
  create_params p;
  // Resolution stops at the first failure, which is then answered with handle 0, "00000000".
  const bool resolved = resolve(broker, p.broker) && resolve(dts, p.dts) &&
                        resolve(tracker, p.tracker) && resolve(time_server, p.time_server) &&
                        resolve(http_source, p.http_source);
  p.raw_http_source = http_source;
  if (resolved) {
    const std::string* log_server = find_key(q, "log_server");
    // Tried only when the others resolved; when absent or unresolvable, it falls back to the
    // tracker's address.
    if (!log_server || !resolve(*log_server, p.log_server)) p.log_server = p.tracker;
  }
  p.program_id = *v[5];
  p.stream_id = *v[6];
  // The parser serves as the stream's I_system.
  p.system = this;
  platform::out_printf("create %s ", p.stream_id.c_str());

  const uint32_t handle = resolved && registry_ ? registry_->create(p) : 0;
  std::string body = handle_to_text(handle);
  // With script=true, id 5 and handle "78563412", the body is a function fn5 that sets handle =
  // "78563412" and is then called.
  if (script_wanted(q)) {
    const int64_t id = next_script_id();
    char buf[160];
    snprintf(buf, sizeof buf, "\nfunction fn%" PRId64 "() { \nhandle = \"%s\"; }\nfn%" PRId64 "();\n",
             id, body.c_str(), id);
    body = buf;
  }
  platform::out_printf("done reutrn %s\n", body.c_str());
  return reply(c, body);
}

bool C_command_parser::cmd_destroy(conn_t c, const query_map& q) {
  const std::string* text = find_key(q, "handle");
  if (!text) return false;
  platform::out_printf("destroy %s ", text->c_str());
  // Logged before the length check; a handle not exactly 8 characters long gets no answer.
  if (text->size() != 8) return false;
  const uint32_t count = registry_ ? registry_->destroy(handle_from_text(*text)) : 0;
  // The plain answer is always "0"; only the script form carries the count, as use_count.
  std::string body = "0";
  if (script_wanted(q)) {
    const int64_t id = next_script_id();
    char buf[160];
    snprintf(buf, sizeof buf, "\nfunction dfn%" PRId64 "() { \nuse_count = %d; }\ndfn%" PRId64 "();\n",
             id, int(count), id);
    body = buf;
  }
  platform::out_printf("done\n");
  return reply(c, body);
}

bool C_command_parser::cmd_query_state(conn_t c, const query_map& q) {
  const std::string* program_id = find_key(q, "program_id");
  const std::string* stream_id = find_key(q, "stream_id");
  if (!program_id || !stream_id) return false;
  const std::string* display = find_key(q, "display");
  // Only "html" picks the table; "xml", the default, and any other value get the XML page.
  const runtime_page_format format = display && *display == "html" ? runtime_page_format::html
                                                                   : runtime_page_format::xml;
  runtime_info record;
  // The record starts cleared, and the registry fills out from there.
  record.clear();
  runtime_output out;
  out.record = &record;
  // An unknown stream still gets its page, of zeros.
  if (registry_) registry_->query_state(stream_ids{*program_id, *stream_id}, out);
  const std::string page = format_runtime_page(out, format);
  std::string copy = "\r\n" + page + "\r\n";
  // Only the debug copy is cut to 2047 bytes, counting its added CRLFs; the reply carries the
  // whole page.
  if (copy.size() > kMaxDebugCopy) copy.resize(kMaxDebugCopy);
  platform::log_write(platform::LogChannel::Debug, copy);
  return reply(c, page);
}

// Serves a page with a hidden frame that loads query_state for the same ids and a script that
// reloads it every 2000 ms and copies its body into tag_area. Each id is escaped once for the URL
// attribute and once for the string literal.
bool C_command_parser::cmd_frame(conn_t c, const query_map& q) {
  const std::string* program_id = find_key(q, "program_id");
  const std::string* stream_id = find_key(q, "stream_id");
  if (!program_id || !stream_id) return false;
  std::string page =
      "<html><head><title>runtime_info</title><body>\n<div id = tag_area></div>\n"
      "<iframe name = abc src = \"abc.htm?cmd=query_state&program_id=";
  page += url_escaped(*program_id);
  page += "&stream_id=";
  page += url_escaped(*stream_id);
  page +=
      "\" width=0 height=0 style=display:none></iframe>\n<script language = javascript>\n"
      "var program_id=\"";
  page += js_escaped(*program_id);
  page += "\";\nvar stream_id=\"";
  page += js_escaped(*stream_id);
  page +=
      "\";\nfunction display_runtime_info() {\n    document.frames.abc.location.reload();\n"
      "    var sub_window = document.frames.abc.document.body.innerHTML;\n"
      "    document.getElementById(\"tag_area\").innerHTML = sub_window;\n}\n"
      "window.setInterval(display_runtime_info, 2000);\n</script>\n";
  return reply(c, page);
}

bool C_command_parser::cmd_query_version(conn_t c, const query_map&) {
  char page[200];
  snprintf(page, sizeof page,
           "<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
           "bottommargin=0>%d</body></html>\n",
           update_ ? int(update_->current_version()) : kVersionWithoutUpdate);
  return reply(c, page);
}

bool C_command_parser::cmd_query_parameters(conn_t c, const query_map& q) {
  const std::string* program_id = find_key(q, "program_id");
  const std::string* stream_id = find_key(q, "stream_id");
  if (!program_id || !stream_id || !registry_) return false;
  // The registry's text is used up to its first NUL, so it must end with one within the 8192
  // bytes.
  std::unique_ptr<char[]> text(new (std::nothrow) char[kParameterBufferSize]);
  if (!text) return false;
  if (!registry_->query_parameters(stream_ids{*program_id, *stream_id}, text.get(),
                                   kParameterBufferSize))
    return false;
  return reply(c, text.get());
}

void set_command_parser_factory(std::function<C_command_parser*(I_livepeer*)> factory) {
  g_factory = std::move(factory);
}

C_command_parser* make_command_parser(I_livepeer* registry) {
  // The caller owns the result and must still call init.
  return g_factory ? g_factory(registry) : new C_command_parser(registry);
}

}  // namespace livepeer
