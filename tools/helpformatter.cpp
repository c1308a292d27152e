#include "helpformatter.h"

#include <map>
#include <vector>

#include "host/app/helptext.h"

namespace ovra::tools {
namespace {

bool Shown(const CLI::App& app, const CLI::Option* option) {
  return option != app.get_help_ptr() && !option->get_group().empty();
}

std::vector<const CLI::Option*> Flags(const CLI::App& command) {
  return command.get_options([&](const CLI::Option* option) {
    return !option->get_positional() && Shown(command, option);
  });
}

std::string Details(const CLI::Option& option) {
  std::string details;
  if (!option.get_default_str().empty()) details = "default " + option.get_default_str();
  if (!option.get_envname().empty()) {
    details += (details.empty() ? "" : "; ") + std::string("environment ") + option.get_envname();
  }
  return details.empty() ? "" : " (" + details + ")";
}

}  // namespace

std::string OptionForm(const CLI::Option& option) {
  if (option.get_positional()) return option.get_name();
  std::string names = option.get_name(false, true);  // "-h,--help"
  for (size_t at = names.find(','); at != std::string::npos; at = names.find(',', at + 2)) {
    names.replace(at, 1, ", ");
  }
  const std::string type = option.get_type_name();
  return names + (type.empty() ? "" : " " + type);
}

std::string UsageForm(const CLI::App& command) {
  const size_t flags = command
                           .get_options([&](const CLI::Option* option) {
                             return !option->get_positional() && option != command.get_help_ptr();
                           })
                           .size();
  std::string form = command.get_name();
  std::string alternatives;
  for (const CLI::Option* option : command.get_options()) {
    if (!Shown(command, option) && !option->get_positional()) continue;
    const std::string word = OptionForm(*option);
    if (!option->get_excludes().empty() && option->get_excludes().size() + 1 == flags) {
      alternatives += " | " + command.get_name() + " " + word;
    } else {
      form += " " + (option->get_required() ? word : "[" + word + "]");
    }
  }
  return form + alternatives;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  std::string help = "Usage: " + app->get_name() + " [OPTIONS] COMMAND [ARGUMENTS] [FLAGS]\n" +
                     host::WrapText(app->get_description()) + "\nCommands:\n";
  const auto commands = app->get_subcommands([](const CLI::App*) { return true; });
  // Each flag once, with the commands it applies to, in the table's order.
  std::vector<std::string> flagOrder;
  std::map<std::string, std::pair<const CLI::Option*, std::string>> flags;
  for (const CLI::App* command : commands) {
    help += host::HelpEntry(UsageForm(*command), command->get_description());
    for (const CLI::Option* flag : Flags(*command)) {
      auto [entry, added] = flags.try_emplace(OptionForm(*flag), flag, command->get_name());
      if (added) {
        flagOrder.push_back(OptionForm(*flag));
      } else {
        entry->second.second += ", " + command->get_name();
      }
    }
  }
  help += "\nFlags of the commands:\n";
  for (const std::string& form : flagOrder) {
    const auto& [flag, users] = flags.at(form);
    help += host::HelpEntry(form, users + ": " + flag->get_description() + Details(*flag));
  }
  help += "\nOptions:\n";
  for (const CLI::Option* option : app->get_options()) {
    help += host::HelpEntry(OptionForm(*option), option->get_description() + Details(*option));
  }
  return help + "\n" + app->get_footer() + "\n";
}

}  // namespace ovra::tools
