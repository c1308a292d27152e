// The in-memory backend: every broker handler gets a new, empty
// ModuleRegister of its own, feeding changes at revisions that start at the
// wall clock (FreshRevision). It reads no options of its own.
#pragma once

#include <memory>

#include "broker/registryfactory.h"

namespace ovra::brokermodule {

std::unique_ptr<RegistryBackend> MakeMemoryBackend(const moduleserverlib::ModuleOptions& options,
                                                   const RegistryShape& shape);

}  // namespace ovra::brokermodule
