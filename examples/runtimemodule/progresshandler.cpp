/*
 * Turns the value of each progress call into a short text, which MakeReport makes into a report
 * and Record logs, answers and keeps. The enum calls take their text from EnumText over the Thrift
 * name tables, the two calls with a record from the helpers below. The chain, project and device
 * ids stay unnamed and reach neither the log nor the book, so a report tells its origin only by
 * the caller's host and port.
 */
#include "progresshandler.h"

#include "moduleserver/wire/records.h"
#include "reportline.h"

namespace ovra::runtimemodule {

using moduleserverlib::EnumText;

namespace {

// Each peer text is cut here already, so that the joined text stays small;
// MakeReport escapes and caps the whole.
std::string Cut(const std::string& text) { return text.substr(0, 64); }

// The three figures arrive as texts, so each is cut: the result holds at most 3 * 64 = 192 bytes
// from the peer and 20 of labels.
std::string MemoryText(const MemoryInfo& info) {
  return "load " + Cut(info.load) + ", total " + Cut(info.total) + ", used " + Cut(info.used);
}

// The figures are printed as received: nothing here checks that limited_current lies between
// limited_min and limited_max. Only the info is free text, so only it is cut.
std::string ProgressText(const ProgressData& data) {
  return EnumText(_ProgressType_VALUES_TO_NAMES, data.type) + " " +
         std::to_string(data.limited_current) + " of " + std::to_string(data.limited_min) + ".." +
         std::to_string(data.limited_max) + ", " + Cut(data.info);
}

}  // namespace

// In the initializer the outer book is the member, the moved one the parameter of the same name.
ProgressHandler::ProgressHandler(std::shared_ptr<moduleserverlib::ModuleCommunicator> communicator,
                                 std::shared_ptr<ReportBook> book)
    : ProgressInterfaceHandlerBase(std::move(communicator)), book(std::move(book)) {}

void ProgressHandler::HandleSetProjectOperationProgress(RequestId& result, const Caller& caller,
                                                        const ChainId&, const ProjectId&,
                                                        ProjectProgressOperation::type operation) {
  const std::string text = EnumText(_ProjectProgressOperation_VALUES_TO_NAMES, operation);
  // Record moves the report into the book last, after its line is logged and its id copied to the
  // result.
  Record(*this, *book, MakeReport("SetProjectOperationProgress", caller, text), result);
}

void ProgressHandler::HandleSetProjectState(RequestId& result, const Caller& caller, const ChainId&,
                                            const ProjectId&, ProjectState::type new_state) {
  const std::string text = EnumText(_ProjectState_VALUES_TO_NAMES, new_state);
  Record(*this, *book, MakeReport("SetProjectState", caller, text), result);
}

void ProgressHandler::HandleSetProjectMemInfo(RequestId& result, const Caller& caller,
                                              const ChainId&, const ProjectId&,
                                              const MemoryInfo& info) {
  Record(*this, *book, MakeReport("SetProjectMemInfo", caller, MemoryText(info)), result);
}

void ProgressHandler::HandleSetDeviceOperationProgress(RequestId& result, const Caller& caller,
                                                       const ChainId&, const ServerId&,
                                                       ServerProgressOperation::type operation) {
  const std::string text = EnumText(_ServerProgressOperation_VALUES_TO_NAMES, operation);
  Record(*this, *book, MakeReport("SetDeviceOperationProgress", caller, text), result);
}

void ProgressHandler::HandleSetDeviceState(RequestId& result, const Caller& caller, const ChainId&,
                                           const ServerId&, ServerState::type new_state) {
  const std::string text = EnumText(_ServerState_VALUES_TO_NAMES, new_state);
  Record(*this, *book, MakeReport("SetDeviceState", caller, text), result);
}

void ProgressHandler::HandleSetDeviceProgressData(RequestId& result, const Caller& caller,
                                                  const ChainId&, const ServerId&,
                                                  const ProgressData& data) {
  Record(*this, *book, MakeReport("SetDeviceProgressData", caller, ProgressText(data)), result);
}

}  // namespace ovra::runtimemodule
