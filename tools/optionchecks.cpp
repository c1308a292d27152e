#include "optionchecks.h"

#include <vector>

#include "client/address.h"

namespace ovra::tools {
namespace {

// The refusal of `text`, without the name CLI11 puts in front.
std::string Refusal(const std::string& wants, const std::string& text) {
  return wants + ", not \"" + text + "\"";
}

}  // namespace

CLI::Validator Whole(const std::string& wants, long long min, long long max) {
  return CLI::Validator(
      [=](std::string& text) {
        return client::ParseNumber(text, min, max) ? std::string() : Refusal(wants, text);
      },
      "");
}

CLI::Option* InRange(CLI::Option* option, const std::string& wants, long long min, long long max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return option->check(Whole(wants + " from " + range, min, max))
      ->description(option->get_description() + ", " + range);
}

CLI::Validator AddressCheck(bool list) {
  return CLI::Validator(
      [list](std::string& text) {
        const std::vector<std::string> items =
            list ? client::SplitAddressList(text) : std::vector<std::string>{text};
        for (const std::string& item : items) {
          if (!client::ParseAddress(item)) return client::AddressRefusal(item);
        }
        return std::string();
      },
      "");
}

}  // namespace ovra::tools
