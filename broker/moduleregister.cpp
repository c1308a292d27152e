#include "broker/moduleregister.h"

namespace ovra::brokermodule {

void ModuleRegister::Store(const ModuleConnectionInfo& info) {
  std::lock_guard<std::mutex> guard(lock);
  records[info.name] = info;
}

bool ModuleRegister::Find(const std::string& name, ModuleConnectionInfo& out) const {
  std::lock_guard<std::mutex> guard(lock);
  auto it = records.find(name);
  if (it == records.end()) {
    out = ModuleConnectionInfo();
    return false;
  }
  out = it->second;
  return true;
}

void ModuleRegister::Remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock);
  records.erase(name);
}

size_t ModuleRegister::Size() const {
  std::lock_guard<std::mutex> guard(lock);
  return records.size();
}

}  // namespace ovra::brokermodule
