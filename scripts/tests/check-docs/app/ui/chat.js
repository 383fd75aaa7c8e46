import { invoke } from './backend.js';

export function sendMessage(conversation, text) {
  return invoke('send_text', { conversation, text });
}
