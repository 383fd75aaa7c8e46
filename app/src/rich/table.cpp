#include "app/rich/commands.hpp"

namespace app::rich {

namespace {

constexpr Declared kCommands[] = {
    // the GIF panel, without the client-state lock
    declare<commands::gif_service>("gif_service"),
    declare<commands::gif_search>("gif_search"),
    declare<commands::gif_send>("gif_send"),
    // receipt settings and saved messages, alike on all own devices
    declare<commands::receipts_set>("receipts_set"),
    declare<commands::conv_receipts_set>("conv_receipts_set"),
    declare<commands::message_save>("message_save"),
    declare<commands::message_unsave>("message_unsave"),
    // the outbox discard, saved-message and receipt views
    declare<commands::outbox_discard>("outbox_discard"),
    declare<commands::saved_list>("saved_list"),
    declare<commands::receipts_get>("receipts_get"),
    // staged files, attachment sends, decrypted reads, saves, shares and deleting on this device
    declare<commands::attachment_pick>("attachment_pick"),
    declare<commands::attachment_stage_bytes>("attachment_stage_bytes"),
    declare<commands::attachment_staged_read>("attachment_staged_read"),
    declare<commands::attachment_unstage>("attachment_unstage"),
    declare<commands::attachment_send>("attachment_send"),
    declare<commands::attachment_fetch>("attachment_fetch"),
    declare<commands::attachment_read>("attachment_read"),
    declare<commands::saved_attachment_read>("saved_attachment_read"),
    // media URLs a video element plays with range requests
    declare<commands::attachment_media_url>("attachment_media_url"),
    declare<commands::attachment_save>("attachment_save"),
    declare<commands::attachment_share>("attachment_share"),
    declare<commands::delete_local>("delete_local"),
    // sending, reacting, forwarding and retrying the outbox
    declare<commands::send_message>("send_message", Mode::task, Intake::in_order),
    declare<commands::react>("react"),
    declare<commands::forward>("forward"),
    declare<commands::outbox_retry>("outbox_retry"),
    // profile pictures
    declare<commands::avatar_set>("avatar_set"),
    declare<commands::avatar_home>("avatar_home"),
    declare<commands::avatars>("avatars"),
    // shared items, notes and GIF media
    declare<commands::share_pending>("share_pending"),
    declare<commands::text_share>("text_share"),
    declare<commands::share_ui_available>("share_ui_available"),
    declare<commands::clipboard_files>("clipboard_files"),
    declare<commands::note_capture>("note_capture"),
    declare<commands::note_rec_start>("note_rec_start"),
    declare<commands::note_rec_stop>("note_rec_stop"),
    declare<commands::gif_media>("gif_media"),
};

}  // namespace

std::span<const Declared> page_commands() {
  return kCommands;
}

}  // namespace app::rich
