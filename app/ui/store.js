// The page's shared state: what the backend last said of the account and its conversations, and
// what the person has open. Every script reads it; only its setters here change it.

/** @type {any} the last `status` answer, null before the first */
export let me = null;
/** @type {any[]} the conversations shown as chats */
export let convs = [];
/** @type {string | null} the id of the open conversation */
export let current = null;
/** @type {{ [account: string]: any }} account -> Contact */
export let contacts = {};
/** the flat list shows the archived conversations */
export let archivedView = false;
/** @type {string | null} the conversation the delete dialog is about */
export let delConv = null;
/** @type {Zolt.TeamInfo[]} the workspaces, by name */
export let teams = [];
/** @type {string | null} the workspace chosen in the switcher, null for all */
export let teamSel = null;
/** @type {string | null} the workspace the workspace page shows */
export let teamPageId = null;
/** @type {Zolt.ConversationInfo[]} the workspaces' own conversations, never shown as chats */
export let teamConvs = [];

/** @param {any} v */
export function setMe(v) { me = v; }
/** @param {any[]} v */
export function setConvs(v) { convs = v; }
/** @param {string | null} v */
export function setCurrent(v) { current = v; }
/** @param {{ [account: string]: any }} v */
export function setContacts(v) { contacts = v; }
/** @param {boolean} v */
export function setArchivedView(v) { archivedView = v; }
/** @param {string | null} v */
export function setDelConv(v) { delConv = v; }
/** @param {Zolt.TeamInfo[]} v */
export function setTeams(v) { teams = v; }
/** @param {string | null} v */
export function setTeamSel(v) { teamSel = v; }
/** @param {string | null} v */
export function setTeamPageId(v) { teamPageId = v; }
/** @param {Zolt.ConversationInfo[]} v */
export function setTeamConvs(v) { teamConvs = v; }

/** @param {string | null} id */
export function convById(id) {
  return convs.find((c) => c.id === id);
}
