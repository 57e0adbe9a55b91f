#include "hub/intake.h"

#include <array>

#include "hub/chat_commands.h"
#include "hub/command.h"
#include "hub/console.h"
#include "hub/info_commands.h"
#include "hub/login_commands.h"
#include "hub/printable.h"
#include "hub/user.h"
#include "hub/user_list.h"

namespace tavrino {

namespace {

using Handler = void (*)(User&, const Command&);

void ignore(User&, const Command&) {}

struct Row {
  std::string_view word;
  Handler handle;
};

// Tested in this order, after public chat; the first match wins and every
// comparison is exact.
constexpr std::array kRows{
    Row{"$Key", ignore},
    Row{"$Supports", ignore},
    Row{"$ValidateNick", validate_nick},
    Row{"$Version", send_hub_name},
    Row{"$GetNickList", answer_nick_list},
    Row{"$MyINFO", publish_info},
    Row{"$To:", private_message},
    Row{"$GetINFO", answer_info},
};

void unrecognised(User& user, const Command& command) {
  user.list->console().print_line("* Unrecognised command " + printable(command.word) + "!");
}

}  // namespace

void handle_command(User& user, std::string_view line) {
  std::optional<Command> command = parse_command(line);
  if (!command) return;
  // First row: "<" + the sender's own nick + ">" is public chat. The brackets
  // are required: without them a user named "Qui" or "ForceMov" could have
  // "$Quit alice" or "$ForceMove elsewhere" relayed to every client as if the
  // hub had said it. A user without a nick never matches.
  if (command->inner == user.nick() && command->word.front() == '<' && command->word.back() == '>') {
    public_chat(user, *command);
    return;
  }
  for (const Row& row : kRows) {
    if (command->word == row.word) {
      row.handle(user, *command);
      return;
    }
  }
  unrecognised(user, *command);
}

}  // namespace tavrino
