#include "moduleserver/handlers/interfacehandler.h"

namespace ovra::moduleserverlib {

void ThrowNoCommunicator(const std::string& interfaceName) {
  ThrowNoSharedPointer("interfacehandler.cpp", __LINE__, interfaceName);
}

}  // namespace ovra::moduleserverlib
