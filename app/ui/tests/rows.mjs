// The page tests' moves over the message list as a person makes them.

// A message's row brought wholly into view as the person does, with the wheel over the list, before
// a click on it: while the list follows the newest message it puts back any scroll that is not the
// person's, a click's own scroll into view too, and under load that can come between the click's
// press and its release, which then land on different rows and make no click. Each step is read
// once the list stands still (three frames without moving, or sixty frames). With `part` (a
// selector inside the row) that part is what comes into view; one taller than a small window's
// list comes to its top.
export async function wheelToRow(page, id, part = null) {
  const box = await page.locator('#msgs').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 100; i++) {
    const { away, still } = await page.evaluate(([id, part]) => new Promise((done) => {
      const o = document.getElementById('msgs');
      let top = o.scrollTop;
      let same = 0;
      let frames = 0;
      const look = () => {
        same = o.scrollTop === top ? same + 1 : 0;
        top = o.scrollTop;
        if (same < 3 && ++frames < 60) { requestAnimationFrame(look); return; }
        const row = o.querySelector(`li[data-id="${id}"]`);
        const r = (part ? row.querySelector(part) : row).getBoundingClientRect();
        const b = o.getBoundingClientRect();
        // (one taller than the list stands at its top)
        const tall = r.height > b.height - 16;
        const off = tall ? Math.round(r.top - b.top) : r.top < b.top ? r.top - b.top - 8 : r.bottom > b.bottom ? r.bottom - b.bottom + 8 : 0;
        done({ away: off,
          still: !timeline.following || o.scrollHeight - o.scrollTop - o.clientHeight < 4 });
      };
      requestAnimationFrame(look);
    }), [id, part]);
    if (!away && still) return;
    if (away) await page.mouse.wheel(0, away);
  }
  throw new Error('the row of message ' + id + ' never came into view');
}
