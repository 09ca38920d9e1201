#include "loader.h"

#include <unistd.h>

#include <google/protobuf/stubs/common.h>

#include <cctype>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "StatPost.h"
#include "conf_file_process.h"
#include "debug_out.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "xml_direct.h"

namespace CLIENT {

using SESSION::DebugOut;

ShellCallbacks g_shell_callbacks;

namespace {

const char kConfigName[] = "loader_config.xml";
const char kPlaylistEvent[] = "A event for playlist to synchronization with loader";

uint64_t ParseUnsigned(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("empty number");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("not a number: " + text);
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) throw std::out_of_range("number too large: " + text);
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

uint16_t PortFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t v = 0;  // kept modulo 65536 as it grows, so no length overflows
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    v = (v * 10 + uint32_t(text[i] - '0')) % 65536;
  if (negative) v = (65536 - v) % 65536;
  return uint16_t(v);
}

bool ProcessRegistry::IsRunning(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : processes_)
    if (entry.second == id) return true;
  return false;
}

void ProcessRegistry::TerminateAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.clear();
}

Loader::Loader() { DebugOut("dll process attach..."); }

Loader::~Loader() {
  DebugOut("dll process detach...");
  JoinStatsThread();
  if (stats_started_) DebugOut("-------统计线程已经完成");
  std::shared_ptr<UDP::Udp_Server> s;
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    s.swap(m_udp_server_);
  }
  // Unloaded without Fini: stop the service before its threads are joined.
  if (s) s->Stop();
  s.reset();
  std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
  doc_.reset();
  for (auto& w : watchers_)
    if (w->joinable()) w->detach();
}

std::shared_ptr<UDP::Udp_Server> Loader::server() const {
  std::lock_guard<std::mutex> lock(server_mutex_);
  return m_udp_server_;
}

void Loader::Init() {
  if (protobuf_shut_down_) {
    DebugOut("loader: Init after Fini is not supported, nothing started\n");
    return;
  }
  try {
    RunInit();
  } catch (...) {
    // Every failing step ends Init quietly; the steps before it keep their effect.
  }
}

void Loader::RunInit() {
  uint16_t port;
  {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    doc_.reset(new platform::xml::Document);
    config_path_ = Conf::ConfFileProcess::Instance().Process(kConfigName);
    XmlDirect::Load(*doc_, config_path_);
    DebugOut("loader init...");
    WriteUid();
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    platform::xml::Node port_node =
        XmlDirect::SelectSingleNode(*doc_, root, "/root/udp_server/port");
    StartStatsThread();
    port = PortFromText(XmlDirect::GetText(port_node));
  }

  GOOGLE_PROTOBUF_VERIFY_VERSION;

  // Port 0 would bind a random port that no client is told about.
  if (port == 0) {
    DebugOut("loader init: the control port is 0, the control server is not started\n");
    return;
  }
  // A second Init while the server runs ends here, as its bind would.
  if (std::shared_ptr<UDP::Udp_Server> running = server(); running && !running->stopped()) return;
  auto udp_server = std::make_shared<UDP::Udp_Server>(port);
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    m_udp_server_ = udp_server;
  }

  SESSION::Udp_Session& session = udp_server->session();
  session.SetSessionEvent(this);
  session.SetCallbacks(g_shell_callbacks.pop_wnd, g_shell_callbacks.va_status,
                       g_shell_callbacks.balloon_hint, g_shell_callbacks.auto_update);
  session.Clients().SetListEvent(&session);
  udp_server->Start();

  for (const char* name : {"live", "va"}) {
    const std::string base = std::string("/root/client/") + name;
    std::string id_text, exe;
    bool follow;
    {
      std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
      platform::xml::Node root = XmlDirect::RootElement(*doc_);
      platform::xml::Node id_node = XmlDirect::SelectSingleNode(*doc_, root, base + "/id");
      // The id is kept as it stands until module ids are computed here.
      id_text = XmlDirect::GetText(id_node);
      follow =
          XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, base + "/follow")) == "true";
      if (follow) exe = XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, base + "/exe"));
    }
    if (!follow) continue;
    // Launching client programs is not built yet: the command line stands in for the launch.
    DebugOut(exe + " ServiceIP:127.0.0.1;ServicePort:" + std::to_string(port) + ";ModuleGUID:" +
             id_text + ";FlashName:tv;ProcessID:" + std::to_string(getpid()) + "\n");
    platform::Sleep(300);
  }

  {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    XmlDirect::Save(*doc_, config_path_);
  }

  if (NeedUpdate()) {
    DebugOut("需要更新!");
    start_process("update");
  } else {
    DebugOut("不需要更新!");
  }

  if (std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::Open(kPlaylistEvent)) {
    DebugOut("OpenEvent(EVENT_ALL_ACCESS, FALSE, EventName)\r\n");
    event->Set();
  }
}

void Loader::Fini() {
  if (std::shared_ptr<UDP::Udp_Server> s = server()) s->Stop();
  platform::Sleep(1000);
  registry_.TerminateAll();
  // Unloading waits for this thread under the loader lock; make sure it is already done.
  JoinStatsThread();
  if (!protobuf_shut_down_.exchange(true)) google::protobuf::ShutdownProtobufLibrary();
  std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
  doc_.reset();
}

void Loader::ShowTV() {
  try {
    DebugOut("ShowTV()");
    uint64_t id;
    {
      std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
      if (!doc_) throw XmlDirect::XmlError("no config document");
      platform::xml::Node root = XmlDirect::RootElement(*doc_);
      id = ParseUnsigned(
          XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, "/root/client/live/id")));
    }
    if (registry_.IsRunning(id)) {
      DebugOut("m_udp_server_->Send_Orvo_Show(id_)");
      if (std::shared_ptr<UDP::Udp_Server> s = server()) s->Send_Orvo_Show(int64_t(id));
    } else {
      DebugOut("start_process(_T(\"live\"))");
      start_process("live");
    }
  } catch (...) {
    // A show request that fails ends here without a word.
  }
}

void Loader::ShowRequest() {
  DebugOut("收到OrvoPlaylist的通知,准备启动网络电视!");
  ShowTV();
}

void Loader::start_process(const std::string& /*name*/) {
  // Launching client programs is not built yet.
}

void Loader::WriteUid() {
  // The machine identifier is not written yet.
}

bool Loader::NeedUpdate() {
  // The update check is not built yet: nothing newer is ever found.
  return false;
}

void Loader::PostStats() {
  DebugOut("------提交统计信息线程  工作中 ................");
  DebugOut("------提交统计信息线程  调用dll postStatUN进行统计 ................");
  postStatST();
  DebugOut("------提交统计信息线程  执行完毕 ................");
}

void Loader::StartStatsThread() {
  // Replacing a joinable std::thread would end the process: the old one is joined first.
  JoinStatsThread();
  stats_thread_ = std::make_shared<std::thread>([this] { PostStats(); });
  stats_started_ = true;
}

void Loader::JoinStatsThread() {
  if (stats_thread_ && stats_thread_->joinable() &&
      stats_thread_->get_id() != std::this_thread::get_id())
    stats_thread_->join();
}

}  // namespace CLIENT
