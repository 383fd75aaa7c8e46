// The page's own question dialog as a person meets it: open over the page, the focus on Cancel,
// answered by the named button, by Enter on Cancel, or by Escape, and the focus given back.
import assert from 'node:assert/strict';

// Waits for the question, checks where the focus starts, answers it (`yes`: the named button by
// the keyboard, `no`: Enter on Cancel, `escape`) and waits for it to close. The answer is the
// question as one text, its title then its text, with the name of its yes button.
export async function answerQuestion(page, how) {
  const dialog = page.locator('#dlg-ask-here[open]');
  await dialog.waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'ah-no');
  const asked = await page.evaluate(() => {
    const text = document.getElementById('ah-text').textContent;
    return { question: document.getElementById('ah-title').textContent + (text ? ' ' + text : ''), yes: document.getElementById('ah-yes').textContent };
  });
  if (how === 'yes') {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ah-yes', 'Tab from Cancel');
    await page.keyboard.press('Enter');
  } else if (how === 'no') {
    await page.keyboard.press('Enter');
  } else if (how === 'escape') {
    await page.keyboard.press('Escape');
  } else {
    throw new Error('no such answer: ' + how);
  }
  await page.locator('#dlg-ask-here').waitFor({ state: 'hidden' });
  return asked;
}
