/*
 * Finds the LAN's internet gateway over SSDP, fetches its device description over HTTP, and then
 * keeps port mappings on it with SOAP calls to its WANIPConnection service. run() drives
 * everything on one thread: it creates the TCP module and SSDP socket on first use, then advances
 * discovery, the request queue, incoming datagrams, any report upload and the TCP poll. Only one
 * HTTP exchange (exchange_) is in flight at a time. The gateway_state entry in states_ switches
 * the client from discovery to SOAP work, and after a failure pause_ holds back new exchanges. A
 * mapping's request stays at the front of queue_ until its answer is handled.
 */
#include "peers/upnp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_request.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

using namespace _HELPER_FUNCTION_::C_XML;

namespace {

constexpr const char* kEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncodingNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kGetExternal = "GetExternalIPAddress";
constexpr const char* kAdd = "AddPortMapping";
constexpr const char* kDelete = "DeletePortMapping";
constexpr const char* kGetEntry = "GetSpecificPortMappingEntry";
// Size of the buffers an envelope and a POST request are written into; the text kept is the byte
// count the writer returns.
constexpr uint32_t kRequestLimit = 10240;
// A description fetch is a GET without a body, so a small header buffer is enough.
constexpr uint32_t kGetLimit = 1024;
// Larger than any UDP payload, so a received datagram is never cut short.
constexpr uint32_t kDatagramSize = 65536;
// A flood of datagrams must not hold the service thread: the rest waits for the next pass.
constexpr int kDatagramsPerPass = 256;

// Case-sensitive; an empty prefix always matches.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Address and port of a URL the router handed out. Only dotted addresses: a name from the LAN
// would have the service thread wait on name lookups of someone else's choosing.
bool router_address(std::string_view url, uint32_t& ip, uint16_t& port) {
  // parse_ip_port falls back to port 80 when the URL names no port, so a bare dotted host gives
  // that address and port 80.
  std::string host;
  return host_of_url(url, host) && parse_ip_port(host, 80, ip, port);
}

// Owns the descriptor and closes it on destruction.
class multicast_socket final : public I_ssdp_socket {
 public:
  explicit multicast_socket(int fd) : fd_(fd) {}
  ~multicast_socket() override { ::close(fd_); }
  bool readable() override { return readable_now(fd_); }
  int receive(uint8_t* buffer, uint32_t size, uint32_t& ip, uint16_t& port) override {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps the service thread from blocking; with nothing queued the call fails and
    // -1 is returned.
    const ssize_t n = ::recvfrom(fd_, buffer, size, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return -1;
    // The sender's address and port are handed back in host order, the order gateway_ is compared
    // in.
    ip = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return int(n);
  }
  bool send_to(const void* data, uint32_t length, uint32_t ip, uint16_t port) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(port);
    // Success only when the whole datagram was accepted; MSG_NOSIGNAL keeps a send error from
    // raising a signal.
    return ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(length);
  }

 private:
  int fd_;
};

}  // namespace

// Returns nullptr only when the socket cannot be created or bound; every other setup step may fail
// quietly.
std::unique_ptr<I_ssdp_socket> open_ssdp_socket(uint32_t local_ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // Option failures are ignored: a socket that works less well is better than none.
  const int buffer = 1048576, on = 1, ttl = 4;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to the SSDP port on every interface, so both search replies and the gateway's
  // unsolicited NOTIFY announcements arrive here.
  a.sin_port = htons(C_upnp::kSsdpPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Joining the group on the local_ip interface is what lets multicast announcements reach the
  // socket.
  ip_mreq group{};
  group.imr_multiaddr.s_addr = htonl(C_upnp::kSsdpGroup);
  group.imr_interface.s_addr = htonl(local_ip);
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Searches leave through the local_ip interface, with the TTL of 4 set above.
  in_addr from{};
  from.s_addr = htonl(local_ip);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from);
  return std::make_unique<multicast_socket>(fd);
}

// Builds a SOAP call to the WANIPConnection service. soap_env_style picks the element prefix, and
// the C_upnp client flips it after a 50x break-off. The encoded text is cut at kRequestLimit
// bytes.
std::string upnp_envelope(const std::string& action, const upnp_mapping* m, bool soap_env_style) {
  const std::string prefix = soap_env_style ? "SOAP-ENV" : "s";
  auto root = std::make_unique<C_XML_normal>(prefix + ":Envelope",
                                             std::string("xmlns:s=\"") + kEnvelopeNs + "\" " +
                                                 prefix + ":encodingStyle=\"" + kEncodingNs + "\"");
  auto body = std::make_unique<C_XML_normal>(prefix + ":Body");
  auto call = std::make_unique<C_XML_normal>("u:" + action,
                                             std::string("xmlns:u=\"") + kWanIp + "\"");
  // GetExternalIPAddress takes no arguments; Delete and GetSpecificPortMappingEntry carry only the
  // host, port and protocol key.
  if (m && action != kGetExternal) {
    // add_mapping stores 1 for TCP and 0 otherwise, so 0 always means UDP here.
    const std::string protocol = m->protocol == 1 ? "TCP" : "UDP";
    call->append(make_argument("NewRemoteHost", ""));
    call->append(make_argument("NewExternalPort", m->external_port));
    call->append(make_argument("NewProtocol", protocol));
    if (action == kAdd) {
      auto error = m->last_error.find(kAdd);
      // Once the router has answered an add with error 725, last_error holds "725" and the same
      // request goes out with lease 0.
      const bool permanent = error != m->last_error.end() && error->second == "725";
      call->append(make_argument("NewInternalPort", m->internal_port));
      call->append(make_argument("NewInternalClient", dotted_quad_text(m->local_ip)));
      call->append(make_argument("NewEnabled", 1u));
      const std::string description =
          "ovbc_peer_port:" + protocol + ":" + std::to_string(m->internal_port);
      call->append(make_argument("NewPortMappingDescription", description));
      call->append(make_argument("NewLeaseDuration", permanent ? 0u : m->lease));
    }
  }
  body->append(std::move(call));
  root->append(std::move(body));
  xml_document document;
  document.declaration = std::make_unique<C_XML_flag>();
  document.root = std::move(root);
  std::vector<char> buffer(kRequestLimit);
  const uint32_t n = write_xml(kRequestLimit, document, buffer.data());
  return std::string(buffer.data(), n);
}

// Works out where SOAP calls go: the description's URLBase, or else the address of the location
// the description came from, joined with the controlURL of the first WANIPConnection service
// found. Returns empty when any piece is missing.
std::string upnp_control_url(const xml_document& description, const std::string& location) {
  const C_XML_Token* node = description.root.get();
  if (!node) return "";
  std::string base;
  if (const std::string* url_base = child_text(node, "URLBase")) {
    base = *url_base;
  } else {
    uint32_t ip;
    uint16_t port;
    // A location with a host name instead of a dotted address yields no base, so such a
    // description is never used.
    if (!router_address(location, ip, port)) return "";
    base = "http://" + dotted_quad_text(ip) + ":" + std::to_string(port);
  }
  // Only the fixed nesting of root device, its device list, then a second device list is searched;
  // a service placed anywhere else is not found.
  static const char* const kPath[] = {"device",     "deviceList", "device",
                                      "deviceList", "device",     "serviceList"};
  for (const char* step : kPath) {
    node = find_child(node, step);
    if (!node) return "";
  }
  const std::string* control = nullptr;
  for (const auto& child : node->child_nodes()) {
    // Text and other non-element children are skipped before the cast.
    if (child->type() != I_XML_Variant::kMarkup) continue;
    const auto* service = static_cast<const C_XML_Token*>(child.get());
    if (service->name() != "service") continue;
    const std::string* type = child_text(service, "serviceType");
    if (!type || *type != kWanIp) continue;
    control = child_text(service, "controlURL");
    // A matching service without a controlURL does not end the search; a later one may have it.
    if (control) break;
  }
  if (!control) return "";
  // The scheme is compared without regard to case; written in lower case so that the request
  // builder finds the host behind it.
  if (control->size() >= 7 && iequals(std::string_view(*control).substr(0, 7), "http://"))
    return "http://" + control->substr(7);
  // One "/" between base and path: of two, one is dropped; with none, one goes in.
  const bool base_slash = !base.empty() && base.back() == '/';
  const bool control_slash = starts_with(*control, "/");
  if (base_slash && control_slash) return base + control->substr(1);
  if (!base_slash && !control_slash) return base + "/" + *control;
  return base + *control;
}

// Reads errorCode from the fault's Body, Fault, detail and UPnPError path under either envelope
// prefix. Returns 0 when the body does not parse or no code text is found.
int32_t upnp_error_code(const std::string& body) {
  xml_document answer;
  if (!parse_xml(answer, body.data(), body.size())) return 0;
  const C_XML_Token* node = find_child_of({"s:Body", "SOAP-ENV:Body"}, answer.root.get());
  node = find_child_of({"s:Fault", "SOAP-ENV:Fault"}, node);
  node = find_child_of({"detail"}, node);
  node = find_child_of({"UPnPError"}, node);
  const std::string* code = child_text(node, "errorCode");
  return code ? parse_i32_saturating(*code) : 0;
}

// created_ and last_search_ start now, so the timed report and the first search wait are counted
// from construction.
C_upnp::C_upnp(uint32_t local_ip, upnp_client_options options)
    : local_ip_(local_ip),
      report_url_(std::move(options.report_url)),
      default_report_(std::move(options.default_report)),
      make_tcp_(std::move(options.tcp)),
      make_ssdp_(std::move(options.ssdp)) {
  created_ = last_search_ = platform::GetTickCount();
  platform::Adapter adapter;
  if (network_adapter(local_ip, adapter)) {
    // The adapter's MAC is copied, cut to the size of mac_. Without an adapter match, gateway_
    // keeps its initial value, and a zero gateway_ lets any sender and any router address through.
    std::memcpy(mac_, adapter.mac, adapter.mac_len < sizeof mac_ ? adapter.mac_len : sizeof mac_);
    gateway_ = adapter.gateway;
  }
}

// While the gateway is known, a delete is queued for each mapping, and run() is driven for up to
// kDestroyTime ms until the queue drains, sleeping 1 ms after a pass with no work.
C_upnp::~C_upnp() {
  if (geted()) {
    // Ids are copied first because remove_mapping erases never-queued entries, which would break a
    // loop over mappings_.
    std::vector<upnp_mapping_t> held;
    for (const auto& [id, m] : mappings_) held.push_back(id);
    for (upnp_mapping_t id : held) remove_mapping(id);
    const uint32_t start = platform::GetTickCount();
    while (!queue_.empty() && uint32_t(platform::GetTickCount() - start) < kDestroyTime) {
      if (!run()) platform::Sleep(1);
    }
  }
  // The open connection is closed through the TCP module before the exchange that names it is
  // dropped.
  if (tcp_ && exchange_ && exchange_->conn) tcp_->close(exchange_->conn);
  exchange_.reset();
  upload_.reset();
  tcp_.reset();
  ssdp_.reset();
}

// Unset keys give an empty string, so state(...).empty() means the key was never set.
const std::string& C_upnp::state(const std::string& name) const {
  static const std::string kNone;
  auto it = states_.find(name);
  return it == states_.end() ? kNone : it->second;
}

const upnp_mapping* C_upnp::mapping(upnp_mapping_t id) const {
  auto it = mappings_.find(id);
  return it == mappings_.end() ? nullptr : it->second.get();
}

// Set only by on_description, once a description parsed and yielded a control URL.
bool C_upnp::geted() const { return state("gateway_state") == "geted"; }

// Sends nothing itself: request_step queues the first add once the gateway is known. The external
// port starts equal to the internal one.
upnp_mapping_t C_upnp::add_mapping(uint16_t port, int protocol, I_upnp_handler* handler) {
  if (next_mapping_ == 0) return 0;  // every id was handed out once
  auto m = std::make_unique<upnp_mapping>();
  m->id = next_mapping_++;
  m->created = platform::GetTickCount();
  m->local_ip = local_ip_;
  m->internal_port = m->external_port = port;
  m->handler = handler;
  m->protocol = protocol == 1 ? 1 : 0;
  const upnp_mapping_t id = m->id;
  mappings_[id] = std::move(m);
  return id;
}

void C_upnp::remove_mapping(upnp_mapping_t id) {
  auto it = mappings_.find(id);
  if (it == mappings_.end()) return;
  upnp_mapping& m = *it->second;
  // An empty state means no add was ever queued for it.
  if (m.state.empty()) {
    mappings_.erase(it);  // never queued: the router never heard of it
    return;
  }
  if (m.deleted) return;
  // Dropping the handler keeps any later notice from reaching a caller that let the mapping go.
  // The entry itself stays until the client is destroyed, and the deleted flag makes repeated
  // calls do nothing.
  m.deleted = true;
  m.handler = nullptr;
  queue_.push_back({kDelete, id});
}

// Returns whether any step did work; returns false without doing anything when the TCP module
// cannot be made. A missing SSDP socket only disables discovery.
bool C_upnp::run() {
  const uint32_t now = platform::GetTickCount();
  if (!tcp_) {
    tcp_ = make_tcp_module(make_tcp_, this);
    if (!tcp_) return false;
    tcp_->start_engine(true);
    ssdp_ = make_ssdp_ ? make_ssdp_(local_ip_) : open_ssdp_socket(local_ip_);
  }
  bool work = search_step(now);
  if (upload_ && upload_->state() == "finished") upload_.reset();
  work = request_step(now) || work;
  work = drain_ssdp(now) || work;
  if (upload_) work = upload_->step() || work;
  work = tcp_->poll() || work;
  return work;
}

bool C_upnp::search_step(uint32_t now) {
  bool work = false;
  // The timed report goes out once, kTimedReportAfter ms after construction, and only if no error
  // report was sent before it.
  if (state("log_report_1").empty() && uint32_t(now - created_) > kTimedReportAfter) {
    states_["log_report_1"] = "reported";
    if (state("log_report").empty()) timed_report();
    work = true;
  }
  if (geted()) return work;
  // The first call sends at once. Later calls wait search_wait_ since the last search, and that
  // wait doubles up to kLongestSearchWait, so a wait of 4000 ms becomes 8000 ms.
  if (state("device_state") == "checking") {
    if (uint32_t(now - last_search_) < search_wait_) return work;
    last_search_ = now;
    search_wait_ = search_wait_ < kLongestSearchWait ? search_wait_ * 2 : kLongestSearchWait;
  }
  states_["device_state"] = "checking";
  if (!ssdp_) return work;
  // Each pass searches for three typed targets and then for root devices; MX 5 lets devices spread
  // their replies over up to 5 s.
  static const char* const kTypes[][2] = {{"service", "WANPPPConnection"},
                                          {"service", "WANIPConnection"},
                                          {"device", "InternetGatewayDevice"}};
  char datagram[512];
  for (const auto& t : kTypes) {
    const int n = std::snprintf(datagram, sizeof datagram,
                                "M-SEARCH * HTTP/1.1\r\nHost: %s\r\nMan: \"ssdp:discover\"\r\nMX: "
                                "%d\r\nST: %s:%s:%s:%d\r\n\r\n",
                                "239.255.255.250:1900", 5, "urn:schemas-upnp-org", t[0], t[1], 1);
    ssdp_->send_to(datagram, uint32_t(n), kSsdpGroup, kSsdpPort);
  }
  for (int i = 0; i < 2; ++i) {
    const int n = std::snprintf(datagram, sizeof datagram,
                                "M-SEARCH * HTTP/1.1\r\nHost: %s\r\nMan: \"ssdp:discover\"\r\nMX: "
                                "%d\r\nST: upnp:rootdevice\r\n\r\n",
                                "239.255.255.250:1900", 5);
    ssdp_->send_to(datagram, uint32_t(n), kSsdpGroup, kSsdpPort);
  }
  return true;
}

bool C_upnp::queued_for(upnp_mapping_t id) const {
  for (const upnp_request& r : queue_)
    if (r.mapping == id) return true;
  return false;
}

// Handles a timed-out exchange first. Once the gateway is known, it keeps one GetExternalIPAddress
// queued until an external address is known, and it queues an add for each live, unqueued mapping
// that has never been added or whose lease ends within 2 s. Then it may start the front request.
// With a lease of 3600 s, a re-add is queued once more than 3598000 ms have passed since the last
// add.
bool C_upnp::request_step(uint32_t now) {
  bool work = false;
  if (exchange_ && uint32_t(now - exchange_->started) >= kAnswerTimeout) {
    fail_exchange(now);
    work = true;
  }
  if (!geted()) return work;
  if (external_ip_ == 0) {
    bool asked = false;
    for (const upnp_request& r : queue_) asked = asked || r.action == kGetExternal;
    if (!asked) queue_.push_back({kGetExternal, 0});
  }
  for (auto& [id, m] : mappings_) {
    if (m->deleted || queued_for(id)) continue;
    if (m->adds == 0 || uint32_t(now - m->last_added) > m->lease * 1000 - 2000) {
      queue_.push_back({kAdd, id});
      if (m->state.empty()) m->state = "inited";
    }
  }
  // One exchange at a time, and none while pause_ is holding back after a failure.
  if (queue_.empty() || exchange_ || pause_.waiting(now)) return work;
  const upnp_request front = queue_.front();
  const upnp_mapping* m = nullptr;
  if (front.mapping) {
    m = mapping(front.mapping);
    // A request whose mapping has gone, or an add for a mapping marked deleted, is dropped.
    // Returning true lets the next pass take the following request.
    if (!m || (front.action == kAdd && m->deleted)) {
      queue_.pop_front();
      return true;
    }
  }
  const std::string url = upnp_control_url(description_, location_);
  // Without a control URL nothing is sent and the queue is left as it is.
  if (url.empty()) return work;
  start_exchange(url, true, front.action, m, now);
  return true;
}

// Builds a SOAP POST or a description GET and starts a non-blocking connect. The text is sent
// later by i_onConnect. On refusal pause_ records a failure and false is returned.
bool C_upnp::start_exchange(const std::string& url, bool post, const std::string& action,
                            const upnp_mapping* m, uint32_t now) {
  std::string text;
  if (post) {
    http_post request(url);
    request.set_header("Content-Type", "text/xml; charset=\"utf-8\"");
    request.set_header("SOAPAction", std::string("\"") + kWanIp + "#" + action + "\"");
    request.set_header("User-Agent", "OrvoUPnP");
    const std::string body = upnp_envelope(action, m, soap_env_style_);
    std::vector<char> buffer(kRequestLimit);
    const uint32_t n =
        request.build_post(buffer.data(), kRequestLimit, body.data(), uint32_t(body.size()));
    text.assign(buffer.data(), n);
  } else {
    http_request request(url);
    char buffer[kGetLimit];
    text.assign(buffer, request.build(buffer, sizeof buffer, 0, 0));
  }
  uint32_t ip = 0;
  uint16_t port = 0;
  // Only the router may be asked: never this machine, never another host once the router's
  // address is known.
  const bool allowed = !text.empty() && router_address(url, ip, port) && (ip >> 24) != 127 &&
                       (gateway_ == 0 || ip == gateway_);
  const conn_t pending =
      allowed ? tcp_->connect_to(ip, port, 0, 0, nullptr, kConnectTimeout) : conn_t(0);
  if (!pending) {
    pause_.failed(now);
    return false;
  }
  exchange_ = std::make_unique<upnp_exchange>();
  exchange_->conn = pending;
  exchange_->request = std::move(text);
  exchange_->post = post;
  exchange_->started = now;
  return true;
}

// Closes and drops the exchange and holds back the next one through pause_.
void C_upnp::fail_exchange(uint32_t now) {
  if (exchange_ && exchange_->conn) tcp_->close(exchange_->conn);
  exchange_.reset();
  pause_.failed(now);
}

bool C_upnp::drain_ssdp(uint32_t now) {
  if (!ssdp_) return false;
  // The receive buffer is allocated on first use only.
  if (datagram_.empty()) datagram_.resize(kDatagramSize);
  bool work = false;
  for (int i = 0; i < kDatagramsPerPass && ssdp_->readable(); ++i) {
    uint32_t ip = 0;
    uint16_t port = 0;
    const int n = ssdp_->receive(datagram_.data(), kDatagramSize, ip, port);
    if (n < 0) break;
    work = true;
    on_answer(datagram_.data(), uint32_t(n), ip, now);
  }
  return work;
}

// Takes only datagrams from the gateway when it is known, and only 200 replies, with a
// case-insensitive status line, or NOTIFY announcements. It keeps their LOCATION until the gateway
// is in use, then fetches the description when nothing else is pending.
void C_upnp::on_answer(const uint8_t* data, uint32_t len, uint32_t sender, uint32_t now) {
  if (gateway_ && sender != gateway_) return;
  const std::string_view text(reinterpret_cast<const char*>(data), len);
  static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n";
  if (!(text.size() >= kOk.size() && iequals(text.substr(0, kOk.size()), kOk)) &&
      !starts_with(text, "NOTIFY "))
    return;
  http_response answer;
  answer.feed(data, len);
  if (answer.header_complete()) {
    platform::out_printf(" answer down\n");
    // Once the router is in use its address stays, whatever else announces itself.
    const std::string& location = answer.header("LOCATION");
    if (!geted() && !location.empty()) location_ = location;
  }
  // No fetch happens once a description is held, while an exchange runs, while no location is
  // known, or during a pause.
  if (description_.root || exchange_ || location_.empty() || pause_.waiting(now)) return;
  platform::out_printf("%s\n", location_.c_str());
  start_exchange(location_, false, "", nullptr, now);
}

// A connect result that is not for the current, unsent exchange is stale, and its socket is
// closed. A negative socket means the connect failed.
void C_upnp::i_onConnect(socket_t s, conn_t pending, void*) {
  if (!exchange_ || !exchange_->state.empty() || exchange_->conn != pending) {
    if (s >= 0) ::close(s);
    return;
  }
  exchange_->conn = 0;
  const uint32_t now = platform::GetTickCount();
  if (s < 0) {
    fail_exchange(now);
    return;
  }
  // The socket is handed to the TCP module so that data and break callbacks reach this client.
  const conn_t c = tcp_->attach_socket(s, nullptr, 0);
  if (!c) {
    ::close(s);
    fail_exchange(now);
    return;
  }
  exchange_->conn = c;
  if (!tcp_->send(c, exchange_->request.data(), uint32_t(exchange_->request.size()))) {
    fail_exchange(now);
    return;
  }
  // "sended" is the state i_onData requires before it accepts data.
  exchange_->state = "sended";
}

bool C_upnp::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  // Returns false for data not meant for the current exchange.
  if (!exchange_ || exchange_->conn != c || exchange_->state != "sended") return false;
  upnp_exchange& x = *exchange_;
  // The first 16 bytes are kept so that i_onBreak can read the status line.
  if (x.head.size() < 16)
    x.head.append(reinterpret_cast<const char*>(data), std::min<size_t>(len, 16 - x.head.size()));
  const bool taken = x.response.feed(data, len);
  const uint32_t now = platform::GetTickCount();
  if (!x.response.header_complete()) {
    if (!taken) fail_exchange(now);  // a header that never ends
    return true;
  }
  const int64_t length = x.response.content_length();
  // A stated length above kMaxAnswer fails the exchange, and so does an answer with length 0 once
  // kMaxAnswer bytes have arrived.
  if (length > kMaxAnswer || (length == 0 && x.response.received() >= kMaxAnswer)) {
    fail_exchange(now);
    return true;
  }
  if (x.response.received() == length) complete_exchange(now);
  return true;
}

// Called when a connection breaks before the answer completes; complete_exchange has already
// released a finished one.
void C_upnp::i_onBreak(conn_t c, void*) {
  if (!exchange_ || exchange_->conn != c) return;
  // A router that breaks off a "50x" answer to a POST may want the other envelope style.
  if (exchange_->post && starts_with(exchange_->head, "HTTP/1.1 50"))
    soap_env_style_ = !soap_env_style_;
  fail_exchange(platform::GetTickCount());
}

// The answer goes to the SOAP handler when requests are queued and the gateway is known, otherwise
// to the description handler. exchange_ is reset only after that, because both read its request
// and response.
void C_upnp::complete_exchange(uint32_t now) {
  upnp_exchange& x = *exchange_;
  tcp_->close(x.conn);
  x.conn = 0;
  std::string body(x.response.buffered(), '\0');
  int64_t offset, remaining;
  body.resize(x.response.read_body(&offset, &remaining, body.data(), uint32_t(body.size())));
  if (!queue_.empty() && geted())
    on_soap_answer(body, now);
  else
    on_description(body, now);
  exchange_.reset();
}

// Any non-2xx status, unparsable body or missing control URL counts as a failure for pause_.
void C_upnp::on_description(const std::string& body, uint32_t now) {
  if (exchange_->response.status() / 100 == 2) {
    parse_xml(description_, body.data(), body.size());
    if (description_.root && !upnp_control_url(description_, location_).empty()) {
      states_["gateway_state"] = "geted";
      return;
    }
  }
  pause_.failed(now);
}

// Settles the front request. keep leaves it at the front to be sent again with changed arguments;
// failed holds back the next exchange. 5xx answers carry a UPnP error code from the fault body.
void C_upnp::on_soap_answer(const std::string& body, uint32_t now) {
  const upnp_request front = queue_.front();
  auto found = mappings_.find(front.mapping);
  upnp_mapping* m = found == mappings_.end() ? nullptr : found->second.get();
  const int status_class = exchange_->response.status() / 100;
  const bool error = status_class == 4 || status_class == 5;
  const int32_t code = status_class == 5 ? upnp_error_code(body) : 0;
  bool keep = false, failed = false, notify = false;

  if (front.action == kGetExternal) {
    if (error) {
      error_report(body);
      failed = true;
    } else if (status_class == 2) {
      xml_document answer;
      parse_xml(answer, body.data(), body.size());
      const C_XML_Token* reply =
          find_child(find_child_of({"s:Body", "SOAP-ENV:Body"}, answer.root.get()),
                     "u:GetExternalIPAddressResponse");
      const std::string* address = child_text(reply, "NewExternalIPAddress");
      if (address && is_dotted_quad(*address)) external_ip_ = dotted_quad_value(*address);
      failed = external_ip_ == 0;
    }
  } else if (front.action == kAdd && m) {
    const bool permanent_asked = m->last_error.count(kAdd) != 0;
    if (status_class == 5 && (code == 501 || code == 718) && m->external_port < 65535) {
      // With external port 6881 taken, the next attempt asks for 6882; at 65535 the error is
      // reported instead.
      ++m->external_port;  // taken by another client: the next port, on the next pass
      keep = true;
    } else if (status_class == 5 && code == 725 && !permanent_asked) {
      m->last_error[kAdd] = "725";  // only permanent leases: the same request with lease 0
      keep = true;
    } else if (error) {
      error_report(body);
      failed = true;
    } else if (status_class == 2) {
      // last_added is the time request_step measures lease renewal from. The handler is told only
      // on the first success, and the added mapping is then checked with
      // GetSpecificPortMappingEntry.
      ++m->adds;
      m->last_added = now;
      m->state = "started";
      notify = !m->notified && m->handler;
      m->notified = m->notified || notify;
      queue_.push_back({kGetEntry, m->id});
    }
  } else if (front.action == kDelete || front.action == kGetEntry) {
    // Error 714 means the router has no such mapping, so a delete of it counts as done.
    const bool gone = status_class == 5 && code == 714;  // no such mapping: nothing to undo
    if (front.action == kDelete && m && (status_class == 2 || gone)) m->state = "stoped";
    if (error && !gone) {
      error_report(body);
      if (status_class == 4) platform::out_printf("error!\n");
      failed = true;
    }
  }
  // Any other status class only removes the request; asked again, it would come back at once.
  if (status_class != 2 && !error) failed = true;
  if (!keep) queue_.pop_front();
  if (failed) pause_.failed(now);
  // Last: the handler may remove the mapping from inside the notice.
  if (notify) m->handler->on_port_mapped(m->id, m->external_port, true);
}

// Sends one report per client, on the first error: the description, the request, the answer's
// header and its body, cut to kReportLimit bytes.
void C_upnp::error_report(const std::string& body) {
  if (!state("log_report").empty()) return;
  states_["log_report"] = "reported";
  std::vector<char> buffer(kReportLimit);
  std::string text(buffer.data(), write_xml(kReportLimit, description_, buffer.data()));
  text += exchange_->request;
  text += exchange_->response.header_text();
  text += body;
  if (text.size() > kReportLimit) text.resize(kReportLimit);
  make_report("", text);
}

// Reports the description when one is held, otherwise the adapter's MAC with a note that no UPnP
// gateway was found.
void C_upnp::timed_report() {
  if (description_.root) {
    std::vector<char> buffer(kReportLimit);
    make_report("upnp_done",
                std::string(buffer.data(), write_xml(kReportLimit, description_, buffer.data())));
    return;
  }
  char line[64];
  std::snprintf(line, sizeof line, "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X: none upnp", mac_[0], mac_[1],
                mac_[2], mac_[3], mac_[4], mac_[5]);
  make_report("un_upnp", line);
}

// report_url_ takes precedence over default_report_. Without either, the report is dropped and a
// note is printed once. The upload runs as run() steps upload_.
void C_upnp::make_report(const std::string& log_parameter, const std::string& body) {
  const std::string& target = report_url_.empty() ? default_report_ : report_url_;
  if (target.empty()) {
    if (!report_off_noted_) platform::out_printf("upnp report not sent: no report host set\n");
    report_off_noted_ = true;
    return;
  }
  upload_ = std::make_unique<C_file_log_client>(target, log_parameter, body.data(),
                                                uint32_t(body.size()), make_tcp_);
}

}  // namespace livepeer
