/*
 * Handles the three error calls alike: ErrorsText joins the list into one text, MakeReport adds
 * the caller and a fresh request id, and Record logs, answers and stores the result. An empty list
 * is recorded too, as "no errors". The arguments left unnamed reach neither the log nor the book.
 */
#include "runtimeerrorhandler.h"

#include "reportline.h"

namespace ovra::runtimemodule {

// The book is shared and may be filled by other handlers at the same time; it must not be null.
RuntimeErrorHandler::RuntimeErrorHandler(
    std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
    std::shared_ptr<ReportBook> book)
    : RuntimeErrorInterfaceHandlerBase(std::move(communicator)), book(std::move(book)) {}

void RuntimeErrorHandler::HandleSetDashboardError(RequestId& result, const Caller& caller,
                                                  const ChainId&, const std::string&,
                                                  const std::vector<ErrorDefinition>& errors) {
  Record(*this, *book, MakeReport("SetDashboardError", caller, ErrorsText(errors)), result);
}

void RuntimeErrorHandler::HandleSetProjectError(RequestId& result, const Caller& caller,
                                                const ChainId&, const ProjectId&,
                                                const std::vector<ErrorDefinition>& errors) {
  Record(*this, *book, MakeReport("SetProjectError", caller, ErrorsText(errors)), result);
}

void RuntimeErrorHandler::HandleSetDeviceError(RequestId& result, const Caller& caller,
                                               const ChainId&, const ServerId&,
                                               const std::vector<ErrorDefinition>& errors) {
  Record(*this, *book, MakeReport("SetDeviceError", caller, ErrorsText(errors)), result);
}

}  // namespace ovra::runtimemodule
