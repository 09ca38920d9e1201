/*
 * Implements the controller declared in loader.h. Init reads loader_config.xml, writes the machine
 * uid, starts the statistics thread and the UDP control server on the configured port, launches
 * each client whose follow flag is "true" and saves the new ids back. Every client start ends in
 * Launch, which spawns the program, records its pidfd in the registry and hands it to a watcher
 * thread; that thread tells the session when the client ends. Fini stops the server, kills the
 * registered clients and shuts the message library down. The destructor wakes the watchers through
 * the eventfd and joins them before the server is released.
 */
#include "loader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <google/protobuf/stubs/common.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "StatPost.h"
#include "conf_file_process.h"
#include "debug_out.h"
#include "disk_serial.h"
#include "helper_regedit.h"
#include "machine_uid.h"
#include "module_id.h"
#include "platform/clock.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "xml_direct.h"

namespace CLIENT {

using SESSION::DebugOut;

ShellCallbacks g_shell_callbacks;

namespace {

const char kConfigName[] = "loader_config.xml";
const char kPlaylistEvent[] = "A event for playlist to synchronization with loader";

// ClientPath("va", "exe") gives "/root/client/va/exe".
std::string ClientPath(const std::string& name, const char* leaf) {
  return "/root/client/" + name + "/" + leaf;
}

}  // namespace

// Reducing at every digit keeps v*10+9 below 2^32. Example: "  70000x" skips the blanks, reads the
// digits 7,0,0,0,0 and stops at 'x', giving 70000 % 65536 = 4464. Text without digits, such as
// "abc", gives 0.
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

// The eventfd starts with a count of 0, so watchers stay blocked until StopWatchers writes to it.
// If it cannot be made, the fd is -1 and StopWatchers skips the write.
Loader::Loader() : watcher_stop_fd_(eventfd(0, EFD_CLOEXEC)) { DebugOut("dll process attach..."); }

Loader::~Loader() {
  DebugOut("dll process detach...");
  // The statistics thread captures this, so it is joined before any member it may use is
  // destroyed.
  JoinStatsThread();
  if (stats_started_) DebugOut("-------统计线程已经完成");
  // A watcher that woke after the unload would run unmapped code: they are stopped and joined
  // here, while the server they may still tell is alive.
  StopWatchers();
  // The server pointer is taken out under its mutex and stopped outside it, so server() callers on
  // I/O threads are not blocked by the stop and see null afterwards.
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
  // Closed only after StopWatchers has joined every thread that waits on it.
  if (watcher_stop_fd_ >= 0) close(watcher_stop_fd_);
}

std::shared_ptr<UDP::Udp_Server> Loader::server() const {
  std::lock_guard<std::mutex> lock(server_mutex_);
  return m_udp_server_;
}

void Loader::Init() {
  // Once Fini has shut the message library down, the version check and message building cannot run
  // again, so a later Init refuses to start.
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
    // A new document replaces any earlier one, so a second Init rereads the file from disk.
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

  // Checks the linked message library against its headers before any server is made.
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

  // The session reports ShowRequest to this loader on its I/O threads. The shell callbacks are
  // copied at this point, so a setter called later does not reach this session.
  SESSION::Udp_Session& session = udp_server->session();
  session.SetSessionEvent(this);
  session.SetCallbacks(g_shell_callbacks.pop_wnd, g_shell_callbacks.va_status,
                       g_shell_callbacks.balloon_hint, g_shell_callbacks.auto_update);
  session.Clients().SetListEvent(&session);
  udp_server->Start();

  // ModuleGuidOf depends only on the path text, so each run writes the same id for a name, whether
  // or not that client is then launched.
  for (const char* name : {"live", "va"}) {
    {
      std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
      platform::xml::Node root = XmlDirect::RootElement(*doc_);
      const std::string id_path = ClientPath(name, "id");
      platform::xml::Node id_node = XmlDirect::SelectSingleNode(*doc_, root, id_path);
      // A missing id node ends Init here: the second client, the save, the update check and the
      // event are all skipped.
      if (!id_node) throw XmlDirect::XmlError("no node " + id_path);
      uint64_t id = ModuleGuidOf(id_path);
      XmlDirect::PutText(id_node, std::to_string(id));
      bool follow = XmlDirect::GetText(XmlDirect::SelectSingleNode(
                        *doc_, root, ClientPath(name, "follow"))) == "true";
      if (!follow) continue;  // neither started nor waited for
      std::string exe =
          XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, ClientPath(name, "exe")));
      Launch(exe, port, id, true);
    }
    // The pause is taken outside the lock, so show requests can reach the document between the two
    // clients.
    platform::Sleep(300);
  }

  {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    // Saved once, after both ids have been written.
    XmlDirect::Save(*doc_, config_path_);
  }

  if (NeedUpdate()) {
    DebugOut("需要更新!");
    start_process("update");
  } else {
    DebugOut("不需要更新!");
  }

  // Open only finds the event if another process has created it; when it is absent this step is
  // skipped.
  if (std::unique_ptr<platform::NamedEvent> event = platform::NamedEvent::Open(kPlaylistEvent)) {
    DebugOut("OpenEvent(EVENT_ALL_ACCESS, FALSE, EventName)\r\n");
    event->Set();
  }
}

void Loader::Fini() {
  // The clients get one second after the stop before TerminateAll kills them.
  if (std::shared_ptr<UDP::Udp_Server> s = server()) s->Stop();
  platform::Sleep(1000);
  // TerminateAll empties the registry, so watchers that then see their process end find no id and
  // send no quit.
  registry_.TerminateAll();
  // Unloading waits for this thread under the loader lock; make sure it is already done.
  JoinStatsThread();
  // The exchange makes the shutdown happen once, however many times Fini is called.
  if (!protobuf_shut_down_.exchange(true)) google::protobuf::ShutdownProtobufLibrary();
  std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
  // With no document, ShowTV, start_process, GetModuleId and SetFollow all return early until the
  // next Init.
  doc_.reset();
}

void Loader::ShowTV() {
  try {
    DebugOut("ShowTV()");
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    if (!doc_) throw XmlDirect::XmlError("no config document");
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    uint64_t id = ParseModuleId(
        XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, "/root/client/live/id")));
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

// Gives nullopt when there is no document or when any lookup throws.
std::optional<uint64_t> Loader::GetModuleId(const std::string& name) const {
  try {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    if (!doc_) return std::nullopt;
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    return ParseModuleId(
        XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, ClientPath(name, "id"))));
  } catch (...) {
    return std::nullopt;
  }
}

bool Loader::IsRunning(const std::string& name) const {
  std::optional<uint64_t> id = GetModuleId(name);
  return id && registry_.IsRunning(*id);
}

// The save runs even when the client is already running and nothing was changed.
void Loader::start_process(const std::string& name) {
  try {
    std::lock_guard<std::recursive_mutex> lock(doc_mutex_);
    if (!doc_) throw XmlDirect::XmlError("no config document");
    platform::xml::Node root = XmlDirect::RootElement(*doc_);
    const std::string id_path = ClientPath(name, "id");
    platform::xml::Node id_node = XmlDirect::SelectSingleNode(*doc_, root, id_path);
    uint64_t current = ParseModuleId(XmlDirect::GetText(id_node));
    if (!registry_.IsRunning(current)) {
      uint16_t port = PortFromText(
          XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, "/root/udp_server/port")));
      uint64_t id = ModuleGuidOf(id_path);
      XmlDirect::PutText(id_node, std::to_string(id));
      std::string exe =
          XmlDirect::GetText(XmlDirect::SelectSingleNode(*doc_, root, ClientPath(name, "exe")));
      Launch(exe, port, id, false);
    }
    XmlDirect::Save(*doc_, config_path_);
  } catch (...) {
    // Ends quietly at the step that failed.
  }
}

bool Loader::Launch(const std::string& exe, uint16_t port, uint64_t id, bool log_line) {
  ModuleCommandLine cl = MakeModuleCommandLine(exe, port, id, getpid());
  if (log_line) DebugOut(cl.line + "\n");
  std::string path = platform::find_program(exe, platform::program_file_folder());
  platform::SpawnResult r = platform::spawn_process(path, {exe, cl.arguments});
  if (r.error != 0) {
    DebugOut(strerror(r.error));
    return false;
  }
  registry_.Add(r.pidfd, id);
  std::lock_guard<std::mutex> lock(watchers_mutex_);
  // Finished watchers are joined and dropped here, so the vector holds only threads of clients
  // that may still run.
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  int pidfd = r.pidfd;
  // The lambda keeps its own copy of done, so the flag stays valid even after the Watcher entry is
  // erased.
  watchers_.push_back({std::thread([this, pidfd, done] {
                         WatchProcess(pidfd);
                         done->store(true);
                       }),
                       done});
  return true;
}

void Loader::WatchProcess(int pidfd) {
  // wait_process returns false when the stop eventfd fires before the process ends.
  if (!platform::wait_process(pidfd, watcher_stop_fd_)) {
    // The controller is going; the process is left as it is.
    close(pidfd);
    return;
  }
  platform::reap_process(pidfd);
  // The id is looked up before Remove. After TerminateAll there is no entry, so no quit is sent.
  std::optional<uint64_t> id = registry_.Find(pidfd);
  registry_.Remove(pidfd);
  if (id) {
    if (std::shared_ptr<UDP::Udp_Server> s = server()) s->session().SendQuit(int64_t(*id));
  }
  close(pidfd);  // last: until now no other process can be given this number
}

void Loader::StopWatchers() {
  if (watcher_stop_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(watcher_stop_fd_, &one, sizeof one);
    (void)n;
  }
  // The list is swapped out under the lock and joined with no lock held.
  std::vector<Watcher> watchers;
  {
    std::lock_guard<std::mutex> lock(watchers_mutex_);
    watchers.swap(watchers_);
  }
  for (Watcher& w : watchers)
    if (w.thread.joinable()) w.thread.join();
}

// When no disk text is accepted the number is 0, and the uid then rests on the adapter address
// alone. The uid is written only if the key named key_name_ opens.
void Loader::WriteUid() {
  SysfsDiskSource disks;
  SystemAdapterSource adapters;
  DiskSerial serial = GetDiskSerialId(disks);
  DebugOut(serial.method.empty()
               ? std::string("machine id: no disk serial found")
               : "machine id: disk serial of " + serial.disk + " by the " + serial.method +
                     " method");
  std::string uid = MakeMachineUid(serial.number, adapters);
  Common::CHelperRegedit key;
  if (key.Open(key_name_)) key.SetStringValue("uid", uid);
}

void Loader::PostStats() {
  DebugOut("------提交统计信息线程  工作中 ................");
  DebugOut("------提交统计信息线程  调用dll postStatUN进行统计 ................");
  // Runs on the statistics thread, so Init does not wait for the post.
  postStatST();
  DebugOut("------提交统计信息线程  执行完毕 ................");
}

void Loader::StartStatsThread() {
  // Replacing a joinable std::thread would end the process: the old one is joined first.
  JoinStatsThread();
  stats_thread_ = std::make_shared<std::thread>([this] { PostStats(); });
  stats_started_ = true;
}

// The id check skips the join when the statistics thread itself calls this, because a thread
// joining itself throws.
void Loader::JoinStatsThread() {
  if (stats_thread_ && stats_thread_->joinable() &&
      stats_thread_->get_id() != std::this_thread::get_id())
    stats_thread_->join();
}

}  // namespace CLIENT
