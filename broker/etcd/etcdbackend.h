// The etcd backend: one EtcdRegistry that every broker handler shares, on
// the cluster etcd_endpoints names under the key prefix etcd_prefix, with
// the etcd_*_ms options bounding its waits and history. The registry is made
// by the first Make (which waits for its first read of the cluster, a
// bounded time) and lives as long as the backend or a handler holds it.
// Health results are kept on the cluster too (EtcdHealthStore), so that one
// broker of the prefix checks and all show the same.
#pragma once

#include <memory>

#include "broker/registryfactory.h"

namespace ovra::brokermodule {

std::unique_ptr<RegistryBackend> MakeEtcdBackend(const moduleserverlib::ModuleOptions& options,
                                                 const RegistryShape& shape);

}  // namespace ovra::brokermodule
