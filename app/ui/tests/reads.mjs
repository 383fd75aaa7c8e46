// The page's reads of a chat, as the fake backend recorded them: the `messages` calls that ask for a
// whole chat. Every read of the page names its messages (`ids`), asks for a page (`limit`, with
// `before`, `around` or `system`) or for a task's questions (`starts_with`); one with none of
// them answers every message of the chat, 250,000 in the busiest one.
export function wholeChatReads(reads) {
  return reads.filter((a) => !a || !(Array.isArray(a.ids) || Number.isInteger(a.limit) || typeof a.starts_with === 'string'));
}
