// What a person on a keyboard or a screen reader meets: axe-core's rules over a screen as it
// stands, Chromium's own accessibility tree, and the focus as the keyboard moves it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// WCAG 2.0 to 2.2 at levels A and AA, and axe's best practices.
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa', 'best-practice'];

// The critical and serious violations axe finds on the page as it stands, one line each: rule,
// impact and the elements. Evaluated through the debugging protocol, so the page's policy (no
// script of another origin, nothing inline) stays as it is.
export async function axeFindings(page) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary.split('\n').slice(1, 3).join(' ')) }));
  }, TAGS);
  return violations.filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => v.id + ' (' + v.impact + '): ' + v.help + '\n    ' + v.nodes.slice(0, 6).join('\n    '));
}

// The violations of the named axe rules, whatever their impact: each rule's id and its elements.
export async function axeRuleFindings(page, rules) {
  await page.evaluate(axeSource);
  return page.evaluate(async (ids) => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: ids }, resultTypes: ['violations'] });
    return r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
  }, rules);
}

export async function assertAxeClean(page, screen) {
  const found = await axeFindings(page);
  assert.deepEqual(found, [], screen + ':\n  ' + found.join('\n  '));
}

// Chromium's accessibility tree of the page: every node that is not ignored, with its role, name
// and live-region property, and whether it is focusable.
export async function axNodes(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const prop = (n, name) => { const p = (n.properties || []).find((x) => x.name === name); return p ? p.value.value : undefined; };
    return nodes.filter((n) => !n.ignored).map((n) => ({
      id: n.nodeId, parent: n.parentId, children: n.childIds || [], backend: n.backendDOMNodeId,
      role: n.role && n.role.value, name: (n.name && n.name.value) || '', live: prop(n, 'live'), focusable: !!prop(n, 'focusable'),
      hidden: !!prop(n, 'hidden'),
    }));
  } finally {
    await cdp.detach();
  }
}

// The text that live regions of the page hold now: {live: 'polite'|'assertive', text} per region,
// each region's text being its descendants' names and texts.
export async function liveTexts(page) {
  const nodes = await axNodes(page);
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const textOf = (n) => {
    if (n.role === 'StaticText' || n.role === 'InlineTextBox') return n.name;
    return n.children.map((c) => byId.get(c)).filter(Boolean).map(textOf).join('');
  };
  // the outermost node of each region (its children carry the same property)
  return nodes.filter((n) => n.live && n.live !== 'off' && !(byId.get(n.parent) && byId.get(n.parent).live === n.live))
    .map((n) => ({ live: n.live, role: n.role, text: textOf(n) }));
}

// What has the focus: its id, tag, role, accessible text, and whether a focus ring shows: an
// outline or a box shadow that is not "none", or a border that differs from the unfocused one.
export async function focusState(page) {
  return page.evaluate(() => {
    let a = document.activeElement;
    while (a && a.shadowRoot && a.shadowRoot.activeElement) a = a.shadowRoot.activeElement;
    if (!a || a === document.body) return { id: null, tag: a ? 'BODY' : null, ring: false };
    const s = getComputedStyle(a);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    const shadow = s.boxShadow && s.boxShadow !== 'none';
    // a text field's ring is its border in the accent colour
    const border = /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName) && s.borderTopColor === 'rgb(232, 237, 242)';
    return {
      id: a.id || null, tag: a.tagName, role: a.getAttribute('role'), dataId: (a.dataset && a.dataset.id) || null, text: (a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 80),
      ring: outline || !!shadow || border, visible: !!(a.offsetWidth || a.offsetHeight || a.getClientRects().length),
    };
  });
}
