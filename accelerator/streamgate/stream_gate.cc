#include "stream_gate.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core_base.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "shared/cache_name.h"

namespace {

// An abandoned broadcast thread still runs this library's code: keep it mapped for good.
void pin_this_library() {
  std::string path;
  if (platform::module_path_of(reinterpret_cast<const void*>(&pin_this_library), path))
    dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

enum class player { here, gone, foreign };

// Whether the player is still on the socket, looked at without taking a byte: gone once it has
// closed (or shut its sending side) or the socket has an error; foreign when the number is no
// longer a socket of ours.
player player_on(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return player::here;
  if (p.revents & POLLNVAL) return player::foreign;
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  int err = n < 0 ? errno : 0;
  if (err == EBADF || err == ENOTSOCK) return player::foreign;
  if (n == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return player::gone;
  if (n < 0 && !would_block(err) && err != EINTR) return player::gone;
  return player::here;
}

}  // namespace

stream_gate* stream_gate::create(options opts) {
  std::shared_ptr<stream_gate> owner(new stream_gate(std::move(opts)));
  owner->weak_self_ = owner;
  owner->self_ = owner;
  return owner.get();
}

stream_gate::stream_gate(options opts)
    : mapper_(std::move(opts.mapper)),
      buffer_(new uint8_t[kReadSize]),
      trimmer_name_(std::move(opts.trimmer_library)) {
  if (!mapper_) mapper_ = std::make_unique<CUPnP>();
}

stream_gate::~stream_gate() {
  signal_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  close_all();
  pending_.clear();
  mapper_.reset();
  unload_trimmer();
}

void stream_gate::destroy() {
  if (thread_.joinable() && !stopped_) {
    signal_stop();
    bool done;
    {
      std::unique_lock<std::mutex> lock(event_mutex_);
      done = event_.wait_for(lock, std::chrono::milliseconds(500), [this] { return thread_done_; });
    }
    if (done) {
      thread_.join();
    } else {
      pin_this_library();
      thread_.detach();
    }
  }
  // The object goes now, or when an abandoned thread lets go of it.
  std::shared_ptr<stream_gate> owner = std::move(self_);
}

void stream_gate::start(core_base* engine, proxy_base* proxy, const char* folder_with_slash,
                        const char* folder) {
  folder_ = folder_with_slash ? folder_with_slash : "";
  if (active_ || stopped_ || thread_.joinable() || folder_.empty() || !engine) return;
  engine_ = engine;
  proxy_ = proxy;

  // Trim the cache once, on this thread; without the trimmer the server runs all the same.
  trimmer_library_ = platform::load_library(trimmer_name_);
  if (trimmer_library_) {
    auto make = reinterpret_cast<disk_warden_create_fn>(platform::get_proc(trimmer_library_, "create"));
    disk_warden_base* trimmer = nullptr;
    if (make) make(&trimmer);
    if (trimmer) {
      trimmer_ = trimmer;
      std::string plain = folder ? folder : "";
      if (plain.empty()) {
        plain = folder_;
        while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
      }
      trimmer_->SetFolder(plain.c_str());
      trimmer_->Scan();
      trimmer_->CheckAndTrim();
    } else {
      unload_trimmer();
    }
  }

  if (proxy_) proxy_->add_observer(this);
  engine_->start(folder_.c_str());
  int ip = 0;
  short port = 0;
  engine_->get_address(&ip, &port);
  if (mapper_) mapper_->start_mapping(uint32_t(ip), uint16_t(port));

  active_ = true;
  thread_ = std::thread([self = weak_self_.lock()] { self->broadcast(); });
}

void stream_gate::set_disk_folder(const char* folder) {
  if (trimmer_ && folder) trimmer_->SetFolder(folder);
}

void stream_gate::stop() {
  if (stopped_) return;
  stopped_ = true;
  signal_stop();
  if (thread_.joinable()) thread_.join();
  unload_trimmer();
  buffer_.reset();
}

void stream_gate::get_status(status* out) {
  if (!out) return;
  std::lock_guard<std::mutex> lock(status_mutex_);
  *out = status_;
}

void stream_gate::set_close_index(int index) { close_index_.store(index); }

void stream_gate::on_request(int socket, const char* url, int start_offset, int) {
  if (socket < 0) return;
  if (!url || start_offset < 0) {
    // The socket is ours now; with nothing to serve it goes.
    ::close(socket);
    return;
  }
  guard g(this);
  std::string key = movie_key(url);
  connection c(socket, uint32_t(start_offset));
  auto it = movies_.find(key);
  if (it == movies_.end()) {
    movie& m = movies_[key];
    m.url = url;
    m.connections[socket] = std::move(c);
    pending_[url] = orvo::cache_file_name(url);
    return;
  }
  for (auto& [fd, old] : it->second.connections) old.active = false;
  // A stored connection under the same number is stale: that number is this socket now.
  it->second.connections[socket] = std::move(c);
}

size_t stream_gate::movie_count() {
  guard g(this);
  return movies_.size();
}

size_t stream_gate::connection_count() {
  guard g(this);
  size_t n = 0;
  for (auto& [key, m] : movies_) n += m.connections.size();
  return n;
}

void stream_gate::signal_stop() {
  stopping_ = true;
  std::lock_guard<std::mutex> lock(event_mutex_);
  stop_signalled_ = true;
  event_.notify_all();
}

void stream_gate::unload_trimmer() {
  trimmer_ = nullptr;
  if (trimmer_library_) platform::free_library(trimmer_library_);
  trimmer_library_ = nullptr;
}

void stream_gate::broadcast() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(event_mutex_);
      if (event_.wait_for(lock, std::chrono::milliseconds(kPassMs), [this] { return stop_signalled_; }))
        break;
    }
    pass();
  }
  if (mapper_) mapper_->remove_mapping();
  if (proxy_) proxy_->stop();
  mapper_.reset();  // waits for the mapping's workers
  active_ = false;
  std::lock_guard<std::mutex> lock(event_mutex_);
  thread_done_ = true;
  event_.notify_all();
}

void stream_gate::pass() {
  {
    guard g(this);
    // The engine blocks here until it knows the length; on_request waits meanwhile.
    for (auto& [address, name] : pending_) {
      if (stopping()) break;
      engine_->add_download(address.c_str(), name.c_str());
    }
    pending_.clear();
  }
  if (stopping()) return;
  uint32_t now = platform::GetTickCount();
  if (uint32_t(now - last_refresh_) >= kStatusMs) {
    status s;
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      s = status_;
    }
    engine_->get_status(&s);
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      status_ = s;
    }
    last_refresh_ = now;
  }
  guard g(this);
  apply_close_index();
  walk_movies();
}

void stream_gate::apply_close_index() {
  int index = close_index_.exchange(-1);
  if (index < 0) return;
  int n = 0;
  for (auto& [key, m] : movies_) {
    ++n;
    if (index != 0 && n != index) continue;
    for (auto& [fd, c] : m.connections) close_socket(c, true);
    m.connections.clear();
  }
}

void stream_gate::walk_movies() {
  for (auto it = movies_.begin(); it != movies_.end() && !stopping();) {
    movie& m = it->second;
    if (m.connections.empty()) {
      if (engine_->remove_download(m.url.c_str()) == 0) {
        it = movies_.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    if (m.size == 0) {
      int64_t length = engine_->get_length(m.url.c_str());
      m.size = length > 0 ? uint64_t(length) : 0;
      if (m.size == 0) {
        // Its players wait; those that leave meanwhile go, and with the last one the download.
        drop_departed(m);
        ++it;
        continue;
      }
    }
    for (auto c = m.connections.begin(); c != m.connections.end() && !stopping();) {
      if (serve(m, c->second)) ++c;
      else c = m.connections.erase(c);
    }
    ++it;
  }
}

void stream_gate::drop_departed(movie& m) {
  for (auto c = m.connections.begin(); c != m.connections.end();) {
    player state = c->second.socket < 0 ? player::foreign : player_on(c->second.socket);
    if (state == player::gone) close_socket(c->second, true);
    if (state == player::here)
      ++c;
    else
      c = m.connections.erase(c);
  }
}

void stream_gate::close_socket(connection& c, bool shut_down) {
  if (c.socket < 0) return;
  if (shut_down) ::shutdown(c.socket, SHUT_RDWR);
  ::close(c.socket);
  c.socket = -1;
}

void stream_gate::close_all() {
  guard g(this);
  for (auto& [key, m] : movies_)
    for (auto& [fd, c] : m.connections) close_socket(c, true);
  movies_.clear();
}

bool stream_gate::stall_allows(connection& c) {
  uint32_t now = platform::GetTickCount();
  if (c.stall_start == 0) {
    c.stall_start = now ? now : 1;
    return true;
  }
  return uint32_t(now - c.stall_start) <= kStallMs;
}

bool stream_gate::flush_out(connection& c) {
  size_t left = c.out.size() - c.out_sent;
  ssize_t n = ::send(c.socket, c.out.data() + c.out_sent, left, MSG_NOSIGNAL | MSG_DONTWAIT);
  int err = n < 0 ? errno : 0;
  if (n > 0) {
    c.out_sent += size_t(n);
    c.stall_start = 0;
    if (c.out_sent == c.out.size()) {
      std::string().swap(c.out);
      c.out_sent = 0;
    }
    return true;
  }
  if (n < 0 && would_block(err) && stall_allows(c)) return true;
  close_socket(c, false);
  return false;
}

bool stream_gate::prepare_head(movie& m, connection& c) {
  if (c.seek) {
    c.head.assign(kSeekPreamble, kSeekPreamble + sizeof kSeekPreamble);
    c.head_length = c.head_collected = sizeof kSeekPreamble;
    c.head_decided = true;
    c.seek = false;
    return true;
  }
  uint8_t* buf = buffer_.get();
  while (!c.head_decided || c.head_collected < c.head_length) {
    if (stopping()) return false;
    int r = engine_->read(m.url.c_str(), c.head_collected, 0, reinterpret_cast<char*>(buf),
                          int(kReadSize), 0);
    if (r <= 0) return false;
    uint32_t got = uint32_t(r) > kReadSize ? kReadSize : uint32_t(r);
    if (!c.head_decided) {
      c.head.insert(c.head.end(), buf, buf + got);
      c.head_collected += got;
      if (c.head_collected >= 17 || c.head_collected >= m.size) {
        c.head_length = flv_head_length(c.head.data(), c.head.size(), m.size);
        c.head_decided = true;
        if (c.head.size() > c.head_length) c.head.resize(c.head_length);
        c.head_collected = uint32_t(c.head.size());
      }
    } else {
      uint32_t take = c.head_length - c.head_collected;
      if (take > got) take = got;
      c.head.insert(c.head.end(), buf, buf + take);
      c.head_collected += take;
    }
  }
  return true;
}

bool stream_gate::serve(movie& m, connection& c) {
  if (c.socket < 0) return false;

  // Liveness. The byte (pipelined request bytes, if any) is dropped.
  char probe;
  ssize_t got = ::recv(c.socket, &probe, 1, MSG_DONTWAIT);
  int err = got < 0 ? errno : 0;
  if (err == EBADF || err == ENOTSOCK) return false;  // that number is not ours to close
  // The end of the stream: the player has closed, though nothing may have been sent to it yet.
  if (got == 0 || (err != 0 && !would_block(err))) {
    close_socket(c, true);
    return false;
  }
  // Validity: a number that is no longer open goes without a close.
  pollfd p{c.socket, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLNVAL)) return false;

  bool seek = c.seek;
  if (!prepare_head(m, c)) return true;
  if (c.position == 0) c.position = c.head_length;
  if (!c.active) {
    close_socket(c, true);
    return false;
  }

  if (!send_turn(m, c, seek)) return false;
  // The end, whatever the read gave: once everything up to the video's size is out.
  if (c.out.empty() && m.size <= UINT32_MAX && c.position >= m.size) {
    // Unread bytes from the player would turn the close into a reset that drops queued data.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(c.socket, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    close_socket(c, false);
    return false;
  }
  return true;
}

bool stream_gate::send_turn(movie& m, connection& c, bool seek) {
  char* buf = reinterpret_cast<char*>(buffer_.get());
  int r = -1;  // not read yet in this turn
  if (!c.header_sent) {
    r = engine_->read(m.url.c_str(), c.position, 0, buf, int(kReadSize), seek ? 1 : 0);
    // A head that holds the rest of the video is data of its own.
    bool head_is_rest = c.position == c.head_length && m.size <= UINT32_MAX && c.position >= m.size;
    if (r <= 0 && !head_is_rest) return true;
    c.out = answer_header(m.size);
    if (c.position == c.head_length) c.out.append(c.head.begin(), c.head.end());
    else if (c.position > c.head_length) c.out.append(kSeekPreamble, kSeekPreamble + sizeof kSeekPreamble);
    c.out_sent = 0;
    c.header_sent = true;
    std::vector<uint8_t>().swap(c.head);
  }
  if (!c.out.empty()) {
    if (!flush_out(c)) return false;
    // Data follows only once the header and head are all out.
    if (!c.out.empty()) return true;
  }
  if (r < 0) r = engine_->read(m.url.c_str(), c.position, 0, buf, int(kReadSize), seek ? 1 : 0);
  if (r <= 0) return true;
  size_t len = uint32_t(r) > kReadSize ? kReadSize : size_t(r);
  ssize_t n = ::send(c.socket, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  int err = n < 0 ? errno : 0;
  if (n > 0) {
    // What the socket did not take is read again on the next pass.
    c.position += uint32_t(n);
    c.stall_start = 0;
    return true;
  }
  if (n < 0 && would_block(err) && stall_allows(c)) return true;
  close_socket(c, false);
  return false;
}
