/*
 * Keeps clients in a map behind one mutex that every method takes. Find returns the shared_ptr, so
 * an entry removed meanwhile stays readable by its caller.
 */
#include "client_list.h"

namespace SESSION {

void ClientList::SetListEvent(ListEvent* event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = event;
}

bool ClientList::Add(int64_t id, const client_info& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry untouched; the info is copied into a new shared object.
  return clients_.emplace(id, std::make_shared<client_info>(info)).second;
}

std::shared_ptr<client_info> ClientList::Find(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

bool ClientList::Remove(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_.erase(id) > 0;
}

void ClientList::QuitAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without an event the list is still cleared, with no client told.
  if (event_)
    for (const auto& [id, info] : clients_) event_->ListQuit(id, *info);
  clients_.clear();
}

std::vector<int64_t> ClientList::Ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  for (const auto& entry : clients_) ids.push_back(entry.first);
  return ids;
}

}  // namespace SESSION
