// What the page's scripts meet beside each other: the bridge the shell puts into the page, the
// outside scripts, and the properties the scripts keep on the window and on elements. The
// commands' own declarations are the bindings the development host writes from the catalogue
// (commands.d.ts in the build folder).

interface ZoltBridge {
  invoke(command: string, args?: unknown): Promise<any>;
  invokeRaw(command: string, bytes: ArrayBuffer | Uint8Array, headers: { [name: string]: string }): Promise<any>;
  listen(event: string, handler: (e: { event: string; payload: any }) => void): () => void;
  message(text: string, kind?: 'alert'): Promise<boolean>;
}

// What the real-window tests (app/shell/tests) reach in the page, on `window.zoltTest` (app.js):
// each part given by the module that holds it, and nothing else of the page on the window for them.
interface ZoltTest {
  $: (id: string) => any;
  show: (id: string | Element, on?: boolean) => void;
  // backend.js
  invoke: (command: string, args?: unknown) => Promise<any>;
  // start.js: the open chat (store.js) and its setter
  current: () => string | null;
  setCurrent: (id: string | null) => void;
  // chat.js, rich.js, rich-menu.js, link.js: a chat opened; its named messages read and drawn again
  openConv: (id: string) => Promise<void>;
  patchMessages: (ids: string[] | null) => Promise<void>;
  ticksEl: (m: any) => HTMLElement;
  closeContext: () => void;
  lkPhase: (phase: string) => void;
  // notes.js: a voice note recorded, stopped for review and sent or dropped; the recording's state
  noteStart: (...args: any[]) => Promise<void>;
  noteFinish: (...args: any[]) => any;
  noteStopForReview: () => Promise<void>;
  noteRec: () => any;
  // calls.js: the support result as a call asks for it, the encryption worker's address, what the
  // call screen noted, the call on it (null when none) and its last leaving
  callSupportNow: () => Promise<any>;
  CALL_WORKER: string;
  callDiag: any;
  call: () => any;
  callLastLeave: () => Promise<unknown>;
  // teams.js: the workspace chosen in the switcher, a workspace by its id, its page opened
  teamSel: () => string | null;
  teamById: (id: string) => any;
  teamPageOpen: (id: string, focus?: string) => void;
  // backup.js: the restore from a backup
  openRestore: () => void;
}

interface Window {
  __ZOLT__: ZoltBridge;
  zoltTest: Partial<ZoltTest>;
  // the web channel's transport, in the shell's page
  qt?: { webChannelTransport: unknown };
  // the WebRTC gate (gate.js): its switch, given once
  zoltGate?: { claim(): (open: boolean) => void };
  // the LiveKit browser client (vendor/livekit)
  LivekitClient?: any;
  webkitAudioContext?: typeof AudioContext;
}

// The web channel's client (qwebchannel.js, put in by the shell), and the shell's object on it
// (`Bridge`, shell/src/qt/shell.hpp): its methods and its signals.
interface QtSignal<F> { connect(handler: F): void }
interface ZoltChannelObject {
  invoke(id: number, command: string, argsJson: string): void;
  invoke_raw(id: number, command: string, hasToken: boolean, token: string, b64: string): void;
  message(id: number, kind: 'alert', text: string): void;
  answered: QtSignal<(id: number, ok: boolean, text: string, code: string) => void>;
  binary: QtSignal<(id: number, url: string) => void>;
  event: QtSignal<(name: string, payloadJson: string) => void>;
}
declare class QWebChannel {
  constructor(transport: unknown, ready: (channel: { objects: { zolt: ZoltChannelObject } }) => void);
}

// The QR generator (assets/qrcode.js).
declare function qrcode(type: number, level: 'L' | 'M' | 'Q' | 'H'): {
  addData(text: string, mode?: string): void;
  make(): void;
  getModuleCount(): number;
  isDark(row: number, col: number): boolean;
};

// What the scripts keep on elements they draw.
interface Element {
  __back?: HTMLElement | null;  // the dialog's way back for the focus (app.js)
  __track?: any;                // the call tile's video track (calls.js)
  waveDraw?: () => void;        // a voice note's wave, drawn once it is seen (notes.js)
  gifEntry?: any;               // a GIF tile's entry, previewed once it is seen (notes.js)
  hideTimer?: ReturnType<typeof setTimeout>;  // a transfer bar's hiding once full (rich-media.js)
  pendingConv?: string | null;  // a pending send's conversation (rich-send.js)
  pendingFile?: { name: string; size: number } | null;  // and the file it sends
  richMessage?: Zolt.Message;   // the message a drawn row holds, for its menu (rich-menu.js)
  outboxRow?: Zolt.OutboxView;  // the outbox entry a row was last painted from (rich-send.js)
}

// The interfaces a lower module declares and a higher one fills in when it loads.
declare namespace Zolt {
  // An attachment, or a file on its way to being one, as far as its kind and preview are read.
  interface FileLike { mime?: string | null; name?: string | null; note?: string | null; thumb?: string | null }

  // A file staged for sending, with what the page learns of it before it goes (rich-send.js, notes.js).
  interface Staged extends StagedAttachment {
    thumb?: string | null; w?: number; h?: number; dur?: number; note?: string | null; wave?: string | null;
  }

  // A composer's text sent to a conversation with the message it replies to (chat.js's `sendPlain`
  // is given the rich chat's `sendComposerText`).
  type TextSend = (conv: string, text: string, reply: { id: string } | null) => Promise<any>;

  // An end of the open chat's window (timeline.js): its older messages, or its newer ones.
  type TimelineEnd = 'older' | 'newer';

  // What the timeline says changed in the window, for the list that draws it.
  type TimelineChange =
    // opened anew on `conv` (null: no conversation): its newest page, or around the message `at`,
    // whose top the view puts `offset` px below its own (null: in the middle)
    | { kind: 'reset'; conv: string | null; rows: Message[]; at: string | null; offset: number | null }
    // rows put in at an end: a page read, or (`live`) messages that came at the live end
    | { kind: 'insert'; end: TimelineEnd; rows: Message[]; live: boolean }
    // rows that changed, to be drawn again
    | { kind: 'replace'; rows: Message[] }
    // rows let go at an end, or (null) gone from the chat wherever they were
    | { kind: 'drop'; end: TimelineEnd | null; ids: string[] }
    // the window reached the chat's live end, or left it
    | { kind: 'end'; live: boolean }
    // the view follows the newest message, or no longer does
    | { kind: 'follow'; on: boolean }
    // how many new messages came while the person was away from the end
    | { kind: 'missed'; count: number };

  // The drawn list of the open chat's messages (rich-list.js), which the rich chat provides.
  interface MessageListView {
    // a change of the window drawn; a promise while it is put in over a few frames
    apply(change: TimelineChange): void | Promise<void>;
    // how many rows at `end`, about `excess` of them, are far out of the person's sight
    far(end: TimelineEnd, excess: number): number;
    // how far the view is above the end of the list, in px
    below(): number;
    // whether the view is at the end of the list (following it, only the person moves it away)
    atEnd(): boolean;
    // whether the view is within `screens` screens of that end
    near(end: TimelineEnd, screens: number): boolean;
    // the view at the end of the list, the newest row in sight
    pin(): void;
    // the message row at the top of the view and how far below the list's top edge it stands
    rowInView(): { id: string; offset: number } | null;
    // the message painted at the top of the view
    rowAtTop(): string | null;
    // a drawn message flashed in the middle of the view; false when it is not drawn
    flash(id: string): boolean;
    // a row of what waits to be sent put below the messages, taken out, or put in place of another
    putBelow(li: HTMLElement, kind: 'waiting' | 'sending'): void;
    takeBelow(li: Element, by?: HTMLElement | null): void;
    // a short note at the end of the list
    note(text: string): void;
  }

  // A message's menu item: its label and what it does.
  type MenuItem = [string, () => void];

  // What a lower module announces and the higher ones hear (events.js), with what each carries.
  interface PageEvents {
    // the messenger entered (the later modules read their own: workspace mode's preferences, then
    // the workspaces), and the account signed out of this device
    'messenger entered': null;
    'signed out': null;
    // a batch of the backend's events, heard before the chat handles it (workspace mode, the
    // workspaces, the link dialogs, the rich chat)
    'message events': any[];
    // the list's conversations read, before they are drawn (the workspaces' frame around the list)
    'conversations read': null;
    // a conversation's row chosen (the chat opens it), a change of the list's conversations a
    // row's action or a dialog made (the list is drawn again)
    'conversation chosen': string;
    'conversations changed': null;
    // the open conversation changed in a dialog (its id): the chat is drawn again
    'conversation changed': string | null;
    // the chat's frame drawn for a conversation: the later modules decorate it (the console's
    // button, workspace mode's header, the workspaces' announcement banner)
    'conversation drawn': ConversationInfo;
    // the chat closed (workspace mode's thread pane goes with it)
    'chat closed': null;
    // what the composer holds changed (its buttons follow it); a composer made (workspace mode's
    // thread composer takes the popups too)
    'composer changed': null;
    'composer made': HTMLTextAreaElement;
    // a text of the composer was kept in the outbox instead of being sent: its conversation, and the
    // outbox as the chat read it to know (null when it did not read it)
    'outbox changed': { conversation: string; rows: OutboxView[] | null };
    // a message drawn as its row: decorated (threads, pins, mentions, edits)
    'row drawn': { li: HTMLElement; m: Message };
    // a message's menu opening: entries added to `items` in the order heard
    'message menu': { m: Message; items: MenuItem[] };
    // a row's menu of the conversation list opened (a message's menu closes)
    'list menu opened': null;
    // the emoji picker opened, for the composer or for a reaction (the GIF tab)
    'emoji picker opened': { composer: boolean };
    // the details dialog drawn for a conversation (the receipts' selects), the safety-number dialog
    // for a contact (workspace mode's systems line), the device dialog (each module's section,
    // in turn)
    'details drawn': ConversationInfo;
    'safety drawn': { account: string; contact: Contact | undefined; changed: boolean };
    'device dialog drawn': null;
    // workspace mode's preferences read again, a conversation's pins changed (the dialogs open on
    // them are drawn again)
    'workspace prefs changed': null;
    'pins changed': string | null;
    // workspace mode's dialogs drawn: the new-channel dialog (for a workspace or none), its
    // workspace chosen, a conversation's settings (the workspaces' parts)
    'new channel dialog drawn': string | null;
    'new channel workspace chosen': null;
    'conversation settings drawn': ConversationInfo;
    // the workspace page drawn for a workspace, a person's row of it (the roles' and the people's
    // parts)
    'workspace page drawn': TeamInfo;
    'workspace person drawn': { t: TeamInfo; account: string; li: HTMLElement };
  }

  // What a lower module asks of a higher one (events.js), named for what it does; undefined while
  // no module of the page provides it.
  interface PageServices {
    // the drawn list of the open chat's messages (the rich chat's)
    messageList: MessageListView;
    // the restore from a backup opened (the backup page's)
    openRestore: () => void;
    // a voice or video note's box for an attachment, or null for another file (the notes')
    noteBox: (m: { id: string; att?: Partial<Attachment> | null }, conv: string, saved?: boolean) => HTMLElement | null;
    // workspace mode's: whether it is on, its preferences and their change, a conversation's name,
    // whether one is a channel, muted, read-only (the open one), its preferences kept
    workspaceModeOn: () => boolean;
    workspacePrefs: () => any;
    saveWorkspacePrefs: (patch: any) => Promise<any>;
    conversationName: (c: ConversationInfo) => string;
    isChannel: (c: ConversationInfo) => boolean;
    muted: (c: ConversationInfo) => boolean;
    readOnly: () => boolean;
    saveConversationPrefs: (c: ConversationInfo, patch: any) => Promise<any>;
    // workspace mode's sidebar drawn in the list's place; whether it was
    drawSidebar: () => boolean;
    // workspace mode's body of a message, a task's card, messages drawn with their thread replies
    messageBody: (m: Message) => HTMLElement;
    taskCard: (m: Message) => HTMLElement;
    renderInPane: (list: Message[]) => HTMLElement[];
    // a composer's text sent (workspace mode's, with its mentions and threads)
    sendText: (conv: string, text: string, replyTo: string | null) => Promise<any>;
    // workspace mode's thread pane opened on a root, drawn again while one is open
    openThread: (root: string) => Promise<void>;
    redrawThread: () => Promise<void>;
    // workspace mode's popups: whether one is open, the quick switcher opened
    popupOpen: () => boolean;
    openSwitcher: () => void;
    // workspace mode's dialogs: a new channel (in a workspace or none), the channel browser, the
    // sidebar sections, a conversation's settings (or its members), pins, notifications
    newChannel: (team: string | null) => void;
    browseChannels: () => void;
    editSections: () => void;
    conversationSettings: (members: boolean) => void;
    openPins: () => void;
    openNotifications: () => void;
    // a change of a conversation run with the settings dialog's waiting and error lines
    runConversationChange: (act: () => Promise<any>) => Promise<any>;
    // accounts typed in a field, as workspace mode reads them
    parseAccounts: (text: string) => string[];
    // the workspaces': their own conversations kept from the chats, the workspace of a
    // conversation, whether the chosen workspace's list shows a conversation, its tag, the extra
    // rows of the sidebar's channels, a channel made in the new-channel dialog's workspace (null
    // outside one), the workspace page opened, the new button's menu, the workspace chosen
    chatsOnly: (list: ConversationInfo[]) => ConversationInfo[];
    workspaceOf: (c: ConversationInfo) => TeamInfo | undefined;
    shownInWorkspace: (c: ConversationInfo) => boolean;
    workspaceTag: (c: ConversationInfo) => HTMLElement | null;
    sidebarExtraRow: (ul: HTMLElement) => HTMLElement | null;
    createWorkspaceChannel: (name: string, topic: string, accounts: string[]) => Promise<string | null>;
    openWorkspacePage: (id: string, focus?: string) => void;
    openNewMenu: () => void;
    selectedWorkspace: () => string | null;
    // the roles': whether the person may post in a conversation
    canPostIn: (c: ConversationInfo) => boolean;
    // the people's: the order of a workspace's people, a person's details in their row's name,
    // anyone's display name, the ask-to-join dialog, the people read per workspace, the groups of
    // people a mention may name
    peopleOrder: (t: TeamInfo) => string[] | null;
    personDetails: (t: TeamInfo, account: string, nameEl: HTMLElement) => void;
    displayName: (account: string) => string;
    openJoinAsk: () => void;
    workspacePeople: () => Map<string, any[]>;
    groupCandidates: (c: ConversationInfo, prefix: string) => Array<{ insert?: string; handle?: string; label: string }>;
    groupMention: (token: string, c: ConversationInfo) => string | null;
  }

}
