/*
 * Hands the broker's factory a backend that builds each registry from one stored shape, so Make
 * can be called again and again with the same limits.
 */
#include "broker/memory/memorybackend.h"

#include "broker/memory/moduleregister.h"

namespace ovra::brokermodule {

namespace {

class MemoryBackend final : public RegistryBackend {
 public:
  explicit MemoryBackend(const RegistryShape& shape) : shape(shape) {}

  std::shared_ptr<Registry> Make(moduleserverlib::ModuleCommunicator*) override {
    return std::make_shared<ModuleRegister>(
        shape.maxRecords, shape.ttl, ExpiryPauseRule{},
        std::make_unique<ChangeFeed>(FreshRevision(), shape.feed, /*futureResets=*/true));
  }

 private:
  // Held by value, because Module passes in a shape that lives on its stack.
  const RegistryShape shape;
};

}  // namespace

std::unique_ptr<RegistryBackend> MakeMemoryBackend(const moduleserverlib::ModuleOptions&,
                                                   const RegistryShape& shape) {
  return std::make_unique<MemoryBackend>(shape);
}

}  // namespace ovra::brokermodule
