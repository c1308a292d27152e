// FuzzedModule: the broker module as the host serves it, for one fuzz input:
// initialised with a communicator built like the host's, whose broker and own
// records carry no address and whose client factory makes no client, and
// served by the host's multiplexed processor. Nothing it does leaves the
// process. Used by one thread; the module log is the process's one capture,
// drained by Drain().
#pragma once

#include <memory>

#include <thrift/processor/TMultiplexedProcessor.h>

#include "broker/module.h"
#include "moduleserver/modulecommunicator.h"

namespace ovra::fuzzing {

class FuzzedModule {
 public:
  FuzzedModule();
  ~FuzzedModule();
  FuzzedModule(const FuzzedModule&) = delete;
  FuzzedModule& operator=(const FuzzedModule&) = delete;

  apache::thrift::TMultiplexedProcessor& Processor() { return *processor; }

  // Drops the queued log lines of the module log and the interface call log.
  void Drain();

 private:
  std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator;
  std::unique_ptr<brokermodule::Module> module;
  std::shared_ptr<apache::thrift::TMultiplexedProcessor> processor;
};

}  // namespace ovra::fuzzing
