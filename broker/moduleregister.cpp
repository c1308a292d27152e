#include "broker/moduleregister.h"

#include <mutex>

namespace ovra::brokermodule {

void ModuleRegister::Store(const ModuleConnectionInfo& info) {
  std::lock_guard<moduleserverlib::SpinningMutex> guard(lock);
  auto it = records.find(std::string_view(info.name));
  if (it == records.end()) {
    records.insert(info);
    return;
  }
  // Stored records are constant keys: replace the whole record in its own node.
  auto node = records.extract(it);
  node.value() = info;
  records.insert(std::move(node));
}

bool ModuleRegister::Find(const std::string& name, ModuleConnectionInfo& out) const {
  std::lock_guard<moduleserverlib::SpinningMutex> guard(lock);
  auto it = records.find(std::string_view(name));
  if (it == records.end()) {
    out = ModuleConnectionInfo();
    return false;
  }
  out = *it;
  return true;
}

void ModuleRegister::Remove(const std::string& name) {
  std::lock_guard<moduleserverlib::SpinningMutex> guard(lock);
  auto it = records.find(std::string_view(name));
  if (it != records.end()) records.erase(it);
}

size_t ModuleRegister::Size() const {
  std::lock_guard<moduleserverlib::SpinningMutex> guard(lock);
  return records.size();
}

}  // namespace ovra::brokermodule
