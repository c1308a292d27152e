#include "failuretext.h"

#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TTransportException.h>

#include "moduleserver/diagnostics/logescape.h"

namespace ovra::tools {

std::string OneLine(const std::string& text) {
  std::vector<std::string> lines;
  boost::algorithm::split(lines, text, [](char c) { return c == '\n'; });
  std::string joined;
  for (std::string& line : lines) {
    boost::algorithm::trim(line);
    if (line.empty()) continue;
    joined += (joined.empty() ? "" : " ") + line;
  }
  return moduleserverlib::EscapeForLog(joined, moduleserverlib::kLoggedMessageBytes);
}

std::string Explain(const std::exception& failure, int callMs) {
  using apache::thrift::transport::TTransportException;
  const auto* transport = dynamic_cast<const TTransportException*>(&failure);
  if (transport == nullptr) return OneLine(failure.what());
  if (dynamic_cast<const apache::thrift::transport::TSSLException*>(&failure) != nullptr) {
    return "TLS failed (" + OneLine(failure.what()) +
           "); does the peer serve TLS with a certificate that --tls-ca trusts?";
  }
  switch (transport->getType()) {
    case TTransportException::NOT_OPEN:
      return std::string(failure.what()) + " (check --broker: is a broker running there?)";
    case TTransportException::END_OF_FILE:
      return "the peer closed the connection at once, without an answer (" +
             std::string(failure.what()) +
             "); a TLS port wants --tls-cert and --tls-key (and --tls-ca)";
    case TTransportException::TIMED_OUT:
      return "no answer within " + std::to_string(callMs / 1000) + " s";
    default:
      return OneLine(failure.what());
  }
}

}  // namespace ovra::tools
