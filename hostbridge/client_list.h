#pragma once
// The registered clients: module id -> the endpoint its ORVO_STATS_OK came from.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace SESSION {

struct client_info {
  uint32_t address = 0;  // IPv4, host byte order
  uint16_t port = 0;     // host byte order
};

class ListEvent {
 public:
  virtual ~ListEvent() = default;
  // Sends ORVO_QUIT to one client of the list. Called with the list's mutex held, so it must not
  // call back into the list; `info` is the client's endpoint.
  virtual void ListQuit(int64_t id, const client_info& info) = 0;
};

class ClientList {
 public:
  ClientList() = default;
  ClientList(const ClientList&) = delete;
  ClientList& operator=(const ClientList&) = delete;

  void SetListEvent(ListEvent* event);
  // Insert semantics: an id already listed keeps its first endpoint. False in that case.
  bool Add(int64_t id, const client_info& info);
  std::shared_ptr<client_info> Find(int64_t id) const;
  bool Remove(int64_t id);
  // Calls the ListEvent for every client in ascending (signed) id order, then empties the list.
  void QuitAll();
  std::vector<int64_t> Ids() const;

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<client_info>> clients_;
  ListEvent* event_ = nullptr;
};

}  // namespace SESSION
