// The page's reads, as the fake backend recorded them. Of a chat: the `messages` calls that ask for a
// whole chat. Every read of the page names its messages (`ids`), asks for a page (`limit`, with
// `before`, `around` or `system`) or for a task's questions (`starts_with`); one with none of
// them answers every message of the chat, 250,000 in the busiest one.
export function wholeChatReads(reads) {
  return reads.filter((a) => !a || !(Array.isArray(a.ids) || Number.isInteger(a.limit) || typeof a.starts_with === 'string'));
}

// `change` made to the fake backend's state in the page, then an event that draws the list again;
// resolves once the page has read the list anew.
export async function listRedrawn(page, change) {
  const n = await page.evaluate(() => window.__fake.calls.filter((x) => x.cmd === 'conversations').length);
  await page.evaluate(change);
  await page.evaluate(() => window.__fake.emit('zolt://events', [{ kind: 'alert' }]));
  await page.waitForFunction((k) => window.__fake.calls.filter((x) => x.cmd === 'conversations').length > k, n);
}
