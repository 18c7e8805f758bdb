// Where focus goes when a dialog closes. Back to what opened it; when that has gone (a row's
// Download became its Cancel, the sign-in button the account menu) to what took its place,
// the control at the same position among its nearest surviving container's controls; else,
// as when it is still there but disabled, to the page's heading. Never to the document's
// body, where the keyboard user would have to start the page over.

const CONTROLS = "button, [href], input, select, textarea, summary, [tabindex]";
// A control's place is looked for no farther out than these.
const OUTERMOST = "tr, li, header, [data-page], main";
const OUTWARD_STEPS = 4;

// A row of a list: when it goes (its Delete), the row that took its place takes the focus.
const ROW = "tr, li, [role='row']";

export interface FocusPlace {
  element: HTMLElement;
  // The opener's nearest containers, nearest first, each with the opener's index among its
  // controls.
  around: { container: Element; index: number }[];
  // The row the opener stood in: its list, its place among the list's rows, and the opener's
  // place among the row's controls.
  row: { list: Element; index: number; control: number } | null;
}

const rowsOf = (list: Element) => [...list.children].filter((child) => child.matches(ROW));

export function placeOf(element: HTMLElement): FocusPlace {
  const around: FocusPlace["around"] = [];
  let row: FocusPlace["row"] = null;
  for (let container = element.parentElement; container && container !== document.body; container = container.parentElement) {
    const controls = [...container.querySelectorAll(CONTROLS)];
    around.push({ container, index: controls.indexOf(element) });
    if (container.matches(ROW) && container.parentElement) {
      row = { list: container.parentElement, index: rowsOf(container.parentElement).indexOf(container), control: controls.indexOf(element) };
    }
    if (around.length >= OUTWARD_STEPS || container.matches(OUTERMOST)) break;
  }
  return { element, around, row };
}

// The row gone: the control at the same place in the row that now stands where it stood (the
// next one), else in the one before it.
function inTheNextRow(place: FocusPlace): HTMLElement | null {
  const row = place.row;
  if (!row || !row.list.isConnected || place.around.some(({ container }) => container.matches(ROW) && container.isConnected)) return null;
  const rows = rowsOf(row.list);
  for (const candidate of [rows[row.index], rows[row.index - 1]]) {
    if (!candidate) continue;
    // The same control by its name where it has one (a row's shortened names, which Tab reaches
    // too, differ from row to row), else by its place.
    const slot = place.element.getAttribute("data-slot");
    const named = slot ? [...candidate.querySelectorAll(CONTROLS)].filter((control) => control.getAttribute("data-slot") === slot) : [];
    const controls = [...candidate.querySelectorAll(CONTROLS)];
    for (const taker of [...named, controls[row.control], ...controls]) if (takesFocus(taker)) return taker;
  }
  return null;
}

// Whether the element could still hold the focus: in the document, enabled, not inert, and drawn
// (neither it nor a container hidden, by the attribute, a class or a style).
function canHoldFocus(element: HTMLElement): boolean {
  // :disabled also holds for a control in a disabled fieldset, as the engine counts it.
  if (!element.isConnected || element.matches(":disabled") || element.closest("[inert]")) return false;
  const own = getComputedStyle(element).visibility;
  if (own === "hidden" || own === "collapse") return false;
  for (let at: HTMLElement | null = element; at; at = at.parentElement) {
    if (at.hidden || getComputedStyle(at).display === "none") return false;
  }
  return true;
}

function takesFocus(element: Element | undefined): element is HTMLElement {
  if (!(element instanceof HTMLElement) || !canHoldFocus(element) || element.closest("[aria-hidden='true']")) return false;
  element.focus({ preventScroll: true });
  return document.activeElement === element;
}

function inItsPlace(place: FocusPlace): HTMLElement | null {
  if (place.element.isConnected) return null;
  const nearest = place.around.find(({ container }) => container.isConnected);
  if (!nearest || nearest.index < 0) return null;
  const taker = nearest.container.querySelectorAll(CONTROLS)[nearest.index];
  return takesFocus(taker) ? taker : null;
}

function pageHeading(): HTMLElement | null {
  const heading = document.querySelector<HTMLElement>("[data-page] h1, main h1, h1");
  if (!heading) return null;
  if (!heading.hasAttribute("tabindex")) {
    // Focusable for this hand-over only, and without a ring: nothing is to be done with it.
    heading.tabIndex = -1;
    heading.style.outline = "none";
    // Plain again once the focus has moved on: the window losing the focus blurs it too, yet
    // leaves it the document's focus for when the window is back.
    const release = () =>
      setTimeout(() => {
        if (document.activeElement === heading) heading.addEventListener("blur", release, { once: true });
        else heading.removeAttribute("tabindex");
      }, 0);
    heading.addEventListener("blur", release, { once: true });
  }
  return takesFocus(heading) ? heading : null;
}

// A layer that hides the page from the keyboard while it is open (a dialog, a menu).
const LAYER = "[role='dialog'], [role='alertdialog'], [role='menu']";

// A control that can no longer hold the focus in a layer that is still open: the layer itself
// takes it, as it did when it opened; the page's heading behind it is hidden.
function itsLayer(place: FocusPlace | null): HTMLElement | null {
  const layer = place?.element.isConnected ? place.element.closest(LAYER) : null;
  return layer && takesFocus(layer) ? layer : null;
}

function placeFocus(place: FocusPlace | null): boolean {
  if (place && takesFocus(place.element)) return true;
  if (place && (inItsPlace(place) || inTheNextRow(place) || itsLayer(place))) return true;
  return pageHeading() !== null;
}

export function giveFocusBack(place: FocusPlace | null): void {
  if (placeFocus(place)) return;
  // Nothing takes it yet (the page is still hidden behind a closing dialog, or loading): once
  // more when the page has next been drawn, unless the focus has found a place meanwhile.
  requestAnimationFrame(() => {
    if (document.activeElement === null || document.activeElement === document.body) placeFocus(place);
  });
}

// Where the focus stood last, taken when it arrives: once its element is gone, its place can no
// longer be read.
let lastPlace: FocusPlace | null = null;

// How long after a control holding the focus was disabled the engine may still drop it.
const WATCHED_MS = 2000;

const focusLost = () => document.activeElement === null || document.activeElement === document.body;

// The one road for every control that goes away (a deleted row's Delete, a dismissed error, a
// finished download's Cancel) or is disabled or hidden while it holds the focus: when the
// focused element leaves the document or can no longer hold the focus, the focus goes where
// giveFocusBack puts it. A dialog or a menu gives its own focus back when it closes (to its opener, which this guard
// cannot know), so a focus lost inside one is left to it first. Installed once, at the root;
// returns its removal.
export function installFocusGuard(): () => void {
  // Disabled or hidden while it held the focus, though back by the time the engine has moved it.
  let disabledOnce: Element | null = null;
  let later = 0;
  // Whether the last input came from the keyboard rather than a pointer.
  let byKeyboard = false;
  // A row's control disabled while it works (a Delete that runs): the focus waits where it was
  // put until the control can hold it again (the Delete failed) or its row goes (to the row that
  // took its place), unless the user has moved it meanwhile.
  let parked: { place: FocusPlace; at: Element | null } | null = null;
  const unpark = () => {
    const waiting = parked;
    if (!waiting || (document.activeElement !== waiting.at && !focusLost())) return;
    const { element } = waiting.place;
    if (element.isConnected ? !canHoldFocus(element) : false) return;
    parked = null;
    if (element.isConnected) takesFocus(element);
    else inTheNextRow(waiting.place);
  };
  const onKey = () => (byKeyboard = true);
  // Set from a pointer press to the end of its task, in which the engine moves the focus.
  let pressing = false;
  const onPointer = () => {
    byKeyboard = false;
    // A focus the pointer takes off a control that is back is the user's to leave on the body.
    disabledOnce = null;
    pressing = true;
    setTimeout(() => (pressing = false), 0);
  };
  const onFocusIn = (event: FocusEvent) => {
    const target = event.target;
    if (parked && target !== parked.at) parked = null;
    disabledOnce = null;
    lastPlace = target instanceof HTMLElement && target !== document.body ? placeOf(target) : null;
  };
  const guard = (late: boolean) => {
    const place = lastPlace;
    // Gone, or disabled, hidden or made inert in its place (a Run that runs, a Refresh that
    // loads, a panel folded away): the engine then drops the focus to the body.
    if (!place || !focusLost()) return;
    if (canHoldFocus(place.element) && disabledOnce !== place.element) return;
    // A dialog or a menu gives the focus back itself (to what opened it), read in the removed
    // subtree, which keeps its ancestors up to what was taken out. Should it have found nowhere
    // for the focus, the focus is placed here, after it.
    // A menu chosen from with the pointer leaves the focus where the pointer put it; one shut
    // from the keyboard is placed after it, as a dialog is.
    if (place.element.closest("[role='menu']") && !(late && byKeyboard)) return;
    if (place.element.closest("[role='dialog'], [role='alertdialog']") && !late) return;
    // Where nothing takes it yet (a page that is still loading has no heading), the place is
    // kept for the next change of the document; whatever takes the focus replaces it.
    const waits = place.row !== null && place.element.isConnected;
    giveFocusBack(place);
    if (waits) parked = { place, at: document.activeElement };
  };
  // The engine drops the focus of a control it can no longer focus when it draws, on a timer
  // of its own that may come before or after the late look: its blur is the moment that is
  // sure, whether the control is still disabled or already back.
  const onFocusOut = (event: FocusEvent) => {
    if (event.relatedTarget !== null || event.target !== lastPlace?.element) return;
    // The pointer pressed on nothing that takes the focus, off a control still disabled too:
    // the body is where the user put it, and nothing is to be given back.
    if (pressing) lastPlace = null;
    else setTimeout(() => guard(true), 0);
  };
  // Nor is that blur always told by a focusout: for a while after a control it held was
  // disabled, the guard looks once a frame.
  let watchedUntil = 0;
  let watching = 0;
  const watch = () => {
    watchedUntil = performance.now() + WATCHED_MS;
    if (watching) return;
    const look = () => {
      guard(true);
      watching = performance.now() < watchedUntil ? requestAnimationFrame(look) : 0;
    };
    watching = requestAnimationFrame(look);
  };
  const observer = new MutationObserver((records) => {
    const held = lastPlace?.element;
    if (held && records.some((record) => record.type === "attributes" && record.target.contains(held)) && !canHoldFocus(held)) {
      disabledOnce = held;
      watch();
    }
    unpark();
    guard(false);
    // The engine moves the focus off a control it disabled or took away when it next draws,
    // not at once: looked at again once that has happened.
    cancelAnimationFrame(later);
    later = requestAnimationFrame(() => setTimeout(() => guard(true), 0));
  });
  document.addEventListener("focusin", onFocusIn, true);
  document.addEventListener("focusout", onFocusOut, true);
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("pointerdown", onPointer, true);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "hidden", "inert", "class", "style"] });
  return () => {
    document.removeEventListener("focusin", onFocusIn, true);
    document.removeEventListener("focusout", onFocusOut, true);
    document.removeEventListener("keydown", onKey, true);
    document.removeEventListener("pointerdown", onPointer, true);
    observer.disconnect();
    cancelAnimationFrame(later);
    cancelAnimationFrame(watching);
    watching = 0;
    lastPlace = null;
    parked = null;
  };
}
