#include "moduleserver/diagnostics/exceptionclass.h"

#include <thrift/transport/TTransportException.h>

namespace ovra::moduleserverlib {

namespace {

ExceptionClass Standard(ExceptionKind kind, const std::exception& e) {
  ExceptionClass found;
  found.kind = kind;
  found.standard = &e;
  found.what = e.what();
  return found;
}

}  // namespace

ExceptionClass ClassifyCurrentException() noexcept {
  using apache::thrift::transport::TTransportException;
  // The order matters: Exception and TException both derive from std::exception, so that handler
  // has to follow theirs.
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const Exception& e) {
    ExceptionClass found = Standard(ExceptionKind::kFramework, e);
    found.framework = &e;
    return found;
  } catch (const ErrorList& e) {
    ExceptionClass found;
    found.kind = ExceptionKind::kErrorList;
    found.errors = &e;
    return found;
  } catch (const apache::thrift::TException& e) {
    ExceptionClass found = Standard(ExceptionKind::kThrift, e);
    found.thrift = &e;
    // Null for other Thrift exceptions, which leaves both transport and timedOut false.
    const auto* transport = dynamic_cast<const TTransportException*>(&e);
    found.transport = transport != nullptr;
    found.timedOut = transport && transport->getType() == TTransportException::TIMED_OUT;
    return found;
  } catch (const std::exception& e) {
    return Standard(ExceptionKind::kStandard, e);
  } catch (...) {
    return ExceptionClass();
  }
}

}  // namespace ovra::moduleserverlib
