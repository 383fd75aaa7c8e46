// What the page's scripts meet beside each other: the bridge the shell puts into the page, the
// outside scripts, and the properties the scripts keep on the window and on elements. The
// commands' own declarations are the bindings the development host writes from the catalogue
// (commands.d.ts in the build folder).

interface ZoltBridge {
  invoke(command: string, args?: unknown): Promise<any>;
  invokeRaw(command: string, bytes: ArrayBuffer | Uint8Array, headers: { [name: string]: string }): Promise<any>;
  listen(event: string, handler: (e: { event: string; payload: any }) => void): () => void;
  message(text: string, kind: 'alert' | 'confirm'): Promise<boolean>;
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
  // points a page test fills into the registry before the page's scripts run, its own object on
  // the window until app.js puts this one there (app.js)
  points?: Map<string, Function>;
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
  message(id: number, kind: 'alert' | 'confirm', text: string): void;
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

  // What chat.js's `chatHooks` holds: the rich chat's parts, filled in before the page starts, and
  // (marked "later") those of the messenger's later modules, empty until those are read.
  interface ChatHooks {
    // the message the composer replies to, taken from it (rich-menu.js)
    takeReply: (() => { id: string } | null) | null;
    // the people's pictures read again
    loadAvatars: (() => Promise<void>) | null;
    // the saved messages' dialog drawn again
    openSaved: (() => Promise<void>) | null;
    // a linking event handed to the link dialogs (link.js)
    onLinkEvent: ((ev: any) => void) | null;
    // the composer's buttons following what it holds (notes.js; the schedule button joins it later)
    updateComposer: (() => void) | null;
    // later: the chat's frame decorated for the console, workspace mode and the workspaces
    csDecorateChat: ((c: any) => void) | null;
    wsDecorateChat: ((c: any) => void) | null;
    teamDecorateChat: ((c: any) => void) | null;
    // later: a batch of events seen by workspace mode and the workspaces before the chat
    wsOnEvents: ((list: any[]) => Promise<void>) | null;
    teamsOnEvents: ((list: any[]) => Promise<void>) | null;
    // later: whether a conversation is muted (workspace mode); not muted without it
    isMuted: ((c: any) => boolean) | null;
  }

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

  // What a lower module announces and the higher ones hear (events.js), with what each carries.
  interface PageEvents {
    // a text of the composer was kept in the outbox instead of being sent (its conversation)
    'outbox changed': string;
  }

  // What a lower module asks of a higher one (events.js), named for what it does.
  interface PageServices {
    // the drawn list of the open chat's messages (the rich chat's)
    messageList: MessageListView;
  }

  // What list.js's `listHooks` holds: the chat's, filled in before the page starts, and the later
  // modules' (workspaces, workspace mode), empty until they are read.
  interface ListHooks {
    // a row's conversation opened (chat.js)
    openConv: (id: string) => Promise<void>;
    // later: the list's conversations without those the workspaces show on their own pages
    chatsOnly: ((list: any[]) => any[]) | null;
    // later: the workspaces' part of the frame around the list drawn again
    teamChrome: (() => void) | null;
    // later: workspace mode's sidebar drawn in place of the list; whether it was
    wsSidebar: (() => boolean) | null;
  }

  // What dialogs.js's `dialogsHooks` holds: the chat's and the rich chat's, filled in before the
  // page starts, and the sections workspace mode and calls add once they are read.
  interface DialogsHooks {
    openConv: (id: string, at?: string) => Promise<void>;
    renderChat: (how?: any) => Promise<void>;
    // the details dialog's receipt selects set up for a conversation; without it they stay hidden
    convRcRender: ((c: any) => void) | null;
    // the rich chat's part of the device dialog
    meRender: () => Promise<void>;
    // later: workspace mode's line in the safety-number dialog, and its part of the device dialog
    wsSafetyRender: ((account: string, contact: any, changed: boolean) => void) | null;
    wsMeRender: (() => void) | null;
    // later: the calls' part of the device dialog
    callsMeRender: (() => Promise<void>) | null;
  }

  // What swipe.js's `swipeHooks` holds for the rows and their menus.
  interface SwipeHooks {
    // the list drawn again (list.js)
    refreshList: () => Promise<any>;
    // the message menu closed before a row's own opens (rich-menu.js)
    closeContext: () => void;
    // later: workspace mode's name for a conversation, its keeping of a conversation's settings and
    // the closing of its thread pane
    convName: ((c: any) => string) | null;
    wsConvSave: ((c: any, prefs: any) => Promise<any>) | null;
    wsThreadClose: (() => void) | null;
  }

  // What rich-base.js's `baseHooks` holds.
  interface BaseHooks {
    // later: whether the open conversation is read-only in workspace mode
    wsReadOnly: (() => boolean) | null;
  }

  // What rich-media.js's `mediaHooks` holds.
  interface MediaHooks {
    // a voice or video note's box for an attachment, or null for another file (notes.js)
    noteEl: (m: any, conv: string, saved?: boolean) => HTMLElement | null;
  }

  // What rich-menu.js's `menuHooks` holds.
  interface MenuHooks {
    // a sent message's delivery and read details (rich.js)
    openMsgInfo: (m: any) => void;
    // the emoji picker's GIF tab shown for the composer or for a reaction (notes.js)
    gifTabFor: (composer: boolean) => Promise<void>;
    // later: the entries workspace mode and the workspaces add to a message's menu, each a label
    // and its action
    wsContextItems: ((m: any) => any[][]) | null;
    teamContextItems: ((m: any) => any[][]) | null;
  }

  // What rich.js's `richHooks` holds: all of the messenger's later modules, empty until read.
  interface RichHooks {
    wsBodyEl: ((m: any) => HTMLElement) | null;
    wsTaskCard: ((m: any) => HTMLElement) | null;
    wsDecorateMessage: ((li: HTMLElement, m: any) => void) | null;
    teamDecorateMessage: ((li: HTMLElement, m: any) => void) | null;
  }

  // What link.js's `linkHooks` holds.
  interface LinkHooks {
    // later: the restore from a backup (backup.js)
    openRestore: (() => void) | null;
  }

  // What teams.js's `teamsHooks` holds: the roles' (teams-roles.js), the people's (teams-people.js)
  // and the search's (teams-find.js) parts of the workspace pages, each empty while its script is
  // not read.
  interface TeamsHooks {
    teamBadgeFill: ((span: HTMLElement, t: any) => void) | null;
    rolesPageRender: ((t: any) => void) | null;
    rolesPersonRow: ((li: HTMLElement, t: any, account: string) => void) | null;
    rolesMayRemove: ((t: any, m: any, mine?: string) => boolean) | null;
    rolesMayBan: ((t: any, m: any, mine?: string) => boolean) | null;
    rolesOnEvents: ((events: any[]) => Promise<void>) | null;
    // a change of the workspace run with the page's waiting and error lines; whether it was done
    tpDo: ((act: () => Promise<void>) => Promise<boolean>) | null;
    enforced: ((t: any) => boolean) | null;
    myRole: ((t: any) => string) | null;
    isTeamAdmin: ((t: any) => boolean) | null;
    canInvite: ((t: any) => boolean) | null;
    canCreate: ((t: any, pub: boolean) => boolean) | null;
    canCreateAny: ((t: any) => boolean) | null;
    // the roles' labels, by role
    ROLE_LABEL: (() => { [role: string]: string }) | null;
    peoplePageRender: ((t: any) => void) | null;
    // the workspace's people in the page's order
    peopleList: ((t: any) => string[] | null) | null;
    peopleRowInfo: ((li: HTMLElement, t: any, account: string) => void) | null;
    // the people read per workspace, by its id
    peopleCache: (() => Map<string, any[]>) | null;
    anyDisplayName: ((account: string) => string) | null;
    askOpen: (() => void) | null;
    findOnEvents: ((events: any[]) => void) | null;
  }

  // What workspace.js's `workspaceHooks` holds: workspace mode's popups (workspace-popups.js) and
  // dialogs (workspace-dialogs.js), read with it.
  interface WorkspaceHooks {
    wsSwitchOpen: () => void;
    // whether a popup is open (Escape closes it first)
    wsPopupOpen: () => boolean;
    // the mention and emoji popups attached to a composer
    wsPopupAttach: (ta: HTMLTextAreaElement) => void;
    // a new channel, in the workspace given or chosen
    wsNewChannel: (team?: string | null) => void;
    wsBrowseOpen: () => void;
    wsSectionsOpen: () => void;
    // the conversation's settings, or (members) its members
    wsConvOpen: (members: boolean) => void;
    wsPinsOpen: () => void;
    wsNotifyOpen: () => void;
    // the open dialogs drawn again once workspace mode's preferences changed
    wsAcctRender: () => void;
    wsMeRender: () => void;
    wsPinsRender: () => void;
  }
}
