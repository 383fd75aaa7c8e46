#include "app/lib/commands.hpp"

namespace app::lib {

namespace {

constexpr Declared kCommands[] = {
    // the account lifecycle of this computer
    declare<commands::status>("status"),
    declare<commands::sign_in>("sign_in"),
    declare<commands::sign_out>("sign_out"),
    declare<commands::keep_aside>("keep_aside"),
    // reads over the stored conversations
    // (with the session: they answer from the state as last committed, read from a reader of
    // the database; no read waits for the lock)
    declare<commands::conversations>("conversations"),
    declare<commands::conversation_waiting>("conversation_waiting"),
    declare<commands::messages>("messages"),
    declare<commands::contacts>("contacts"),
    declare<commands::outbox_list>("outbox_list"),
    declare<commands::set_verified>("set_verified"),
    declare<commands::accept_key_change>("accept_key_change"),
    declare<commands::refuse_key_change>("refuse_key_change"),
    declare<commands::safety_number>("safety_number"),
    declare<commands::safety_code>("safety_code"),
    declare<commands::activity>("activity"),
    declare<commands::search_messages>("search_messages"),
    // who is in a conversation, what is sent and read there
    declare<commands::leave>("leave"),
    declare<commands::mark_read>("mark_read"),
    declare<commands::send_text>("send_text", Mode::task, Intake::in_order),
    declare<commands::set_disappearing>("set_disappearing"),
    declare<commands::start_conversation>("start_conversation"),
    declare<commands::add_members>("add_members"),
    // the encrypted backup: the phrase's check and completions before any session, the rest with it
    declare<commands::backup_check_phrase>("backup_check_phrase", Mode::main_thread),
    declare<commands::backup_word_suggestions>("backup_word_suggestions", Mode::main_thread),
    declare<commands::backup_email>("backup_email"),
    declare<commands::backup_enable>("backup_enable"),
    declare<commands::backup_new_phrase>("backup_new_phrase"),
    declare<commands::backup_now>("backup_now"),
    declare<commands::backup_restore>("backup_restore"),
    declare<commands::backup_status>("backup_status"),
    declare<commands::backup_phrase>("backup_phrase"),
    declare<commands::backup_forget_phrase>("backup_forget_phrase"),
    declare<commands::backup_disable>("backup_disable"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::lib
