// jsdom has the <dialog> element and its `open` attribute but not showModal() and close(). Unit
// tests get a small stand-in that follows the platform where the components rely on it: showModal
// opens and focuses, close clears `open` and fires `close` a task later, and Esc asks the top modal
// to cancel. The browser tests run the real element.
const modals: HTMLDialogElement[] = [];
const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function invalidState(message: string): DOMException {
  return new DOMException(message, 'InvalidStateError');
}

if (typeof HTMLDialogElement !== 'undefined' && typeof HTMLDialogElement.prototype.showModal !== 'function') {
  Object.defineProperty(HTMLDialogElement.prototype, 'returnValue', { value: '', writable: true, configurable: true });

  HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
    if (this.open && modals.includes(this)) return;
    if (this.open) throw invalidState('The dialog is already open as a non-modal dialog.');
    if (!this.isConnected) throw invalidState('The dialog is not in a document.');
    this.open = true;
    modals.push(this);
    // jsdom does not reflect the autofocus property to its attribute, so both are looked at.
    const all = [...this.querySelectorAll<HTMLElement>('*')];
    const target = all.find((el) => el.hasAttribute('autofocus') || (el as { autofocus?: boolean }).autofocus === true) ?? this.querySelector<HTMLElement>(FOCUSABLE);
    target?.focus();
  };

  HTMLDialogElement.prototype.show = function (this: HTMLDialogElement) {
    if (this.open && modals.includes(this)) throw invalidState('The dialog is already open as a modal dialog.');
    this.open = true;
  };

  HTMLDialogElement.prototype.close = function (this: HTMLDialogElement, returnValue?: string) {
    if (!this.open) return;
    this.open = false;
    const at = modals.indexOf(this);
    if (at >= 0) modals.splice(at, 1);
    if (returnValue !== undefined) this.returnValue = returnValue;
    setTimeout(() => this.dispatchEvent(new Event('close')));
  };

  document.addEventListener('keydown', (e) => {
    const top = modals.findLast((d) => d.isConnected && d.open);
    if (e.key !== 'Escape' || e.defaultPrevented || !top) return;
    if (top.dispatchEvent(new Event('cancel', { cancelable: true }))) top.close();
  });
}
